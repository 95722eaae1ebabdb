// The console: the program's only output and its one line of input.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace checker::platform {

// Standard output. Text is UTF-8; a backend writes it as Unicode characters
// to a console and as the same UTF-8 bytes to anything else.
class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  // Writes all of text at once, with no buffering of our own. Failures are
  // ignored: there is nowhere else to report them.
  virtual void write(std::string_view utf8) = 0;
};

// Standard input as UTF-8 bytes (a console's characters are converted).
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // Reads up to cap bytes into buf, blocking until some arrive. Returns the
  // count, 0 at the end of input, or -1 on a read error.
  virtual std::ptrdiff_t read(char* buf, std::size_t cap) = 0;
};

// The process's standard output and input. The objects borrow the process's
// handles and never close them.
std::unique_ptr<ConsoleOutput> openStandardOutput();
std::unique_ptr<ConsoleInput> openStandardInput();

}  // namespace checker::platform
