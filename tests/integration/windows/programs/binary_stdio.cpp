// Linked into the stand-in commands of tests/tools on Windows: standard
// streams in binary mode, so "\n" leaves as the one byte tests expect, as on
// Linux, not as the C runtime's text-mode "\r\n".
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

const int kBinaryStdio = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return 0;
}();

}  // namespace
