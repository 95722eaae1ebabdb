// The repeat prompt over a real terminal: standard input is a pseudo
// terminal whose user types Ctrl+D at one prompt and answers the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "console/console.h"
#include "main/loop.h"
#include "platform/console.h"

namespace checker {
namespace {

// A pseudo terminal put in place of standard input; the old standard input
// comes back at the end.
class TerminalAsInput {
 public:
  TerminalAsInput() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    int terminal = ::open(name, O_RDWR | O_NOCTTY);
    if (terminal < 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ok_ = saved_ >= 0 && ::dup2(terminal, STDIN_FILENO) == STDIN_FILENO;
    ::close(terminal);
  }
  ~TerminalAsInput() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }
  // What the user types, line discipline and all.
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1;
  int saved_ = -1;
  bool ok_ = false;
};

TEST(TerminalPromptTest, EndOfInputAtATerminalIsAskedAgain) {
  TerminalAsInput terminal;
  ASSERT_TRUE(terminal.ok());
  auto in = platform::openStandardInput();
  EXPECT_TRUE(in->isTerminal());
  LineReader reader(*in);
  StringOutput out;
  // Ctrl+D at the start of a line: the end of input, an empty answer.
  terminal.type("\x04");
  EXPECT_TRUE(askRepeat(out, reader));
  // The next prompt reads the terminal again rather than repeating at once.
  terminal.type("n\n");
  EXPECT_FALSE(askRepeat(out, reader));
}

}  // namespace
}  // namespace checker
