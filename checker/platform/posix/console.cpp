/*
 * Reads and writes the process's standard descriptors directly, with no buffer in between, so the
 * objects hold no state. The input-mode calls do nothing here.
 */
#include "platform/console.h"

#include <unistd.h>
#include <cerrno>

namespace checker::platform {

namespace {

class FdOutput : public ConsoleOutput {
 public:
  void write(std::string_view utf8) override {
    const char* data = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, left);
      // A signal arrived before any byte was written, so the same range is tried again.
      if (n < 0 && errno == EINTR) continue;
      // Any other failure drops the rest of the text; retrying could loop forever.
      if (n <= 0) return;
      // The system may take only a part: of 10 bytes with 4 taken, the next round writes the last
      // 6.
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
};

class FdInput : public ConsoleInput {
 public:
  std::ptrdiff_t read(char* buf, std::size_t cap) override {
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, cap);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  bool isTerminal() const override { return ::isatty(STDIN_FILENO) == 1; }
};

// A terminal's modes are left to the terminal: nothing here blocks output.
class NoModes : public ConsoleModes {
 public:
  void enterPass() override {}
  void enterPrompt() override {}
  void restoreUserModes() override {}
};

}  // namespace

std::unique_ptr<ConsoleOutput> openStandardOutput() {
  return std::make_unique<FdOutput>();
}
std::unique_ptr<ConsoleInput> openStandardInput() {
  return std::make_unique<FdInput>();
}
std::unique_ptr<ConsoleModes> openConsoleModes() {
  return std::make_unique<NoModes>();
}

}  // namespace checker::platform
