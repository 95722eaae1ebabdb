// Writes a line of non-ASCII text through the console backend, then reads
// standard input through it to the end and reports how many bytes came:
// "stdin bytes: N".
#include <string>

#include "platform/console.h"

int main() {
  auto out = checker::platform::openStandardOutput();
  auto in = checker::platform::openStandardInput();
  out->write("Проверка ✓ связи\n");
  std::size_t total = 0;
  char buf[512];
  for (;;) {
    auto n = in->read(buf, sizeof(buf));
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  out->write("stdin bytes: " + std::to_string(total) + "\n");
  return 0;
}
