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
  // True when input is typed at a terminal (a console on Windows): an end of
  // input there is one keystroke (Ctrl+D, Ctrl+Z), and a later read waits
  // for the user again. A pipe or file stays at its end.
  virtual bool isTerminal() const = 0;
};

// The console's input modes around the program's phases. In a Windows
// console with Quick Edit on, one click starts a selection that blocks every
// write until a key is pressed: a pass must not freeze that way, while at
// the prompt the user may want to select the report link. Every call does
// nothing where standard input is not a console, and on POSIX.
class ConsoleModes {
 public:
  virtual ~ConsoleModes() = default;
  // Before a pass (and the countdown before it): clicks select nothing.
  virtual void enterPass() = 0;
  // Before the repeat prompt: the user's own modes, with line input, echo
  // and Ctrl+C handling on whatever an earlier program left.
  virtual void enterPrompt() = 0;
  // Back to the modes found at start, as the program leaves.
  virtual void restoreUserModes() = 0;
};

// The process's standard output and input. The objects borrow the process's
// handles and never close them.
std::unique_ptr<ConsoleOutput> openStandardOutput();
std::unique_ptr<ConsoleInput> openStandardInput();
// The modes of standard input's console, as found now. Destroying the object
// restores them too.
std::unique_ptr<ConsoleModes> openConsoleModes();

}  // namespace checker::platform
