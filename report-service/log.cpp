/*
 * Writes one log line to standard error, turning line breaks inside the text into spaces so one
 * event cannot look like several.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace reportsvc {

void logLine(std::string_view line) {
  std::string text(line);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(STDERR_FILENO, text.data() + done, text.size() - done);
    // An interrupted write is repeated; other failures drop the rest.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace reportsvc
