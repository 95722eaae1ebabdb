#include "log.h"

#include <string>

#include <unistd.h>

namespace responder {

void logLine(std::string_view text) {
  // One write per line, so lines from a restarted instance never interleave
  // mid-line in the journal.
  std::string line = "quorvel-responder: ";
  line += text;
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace responder
