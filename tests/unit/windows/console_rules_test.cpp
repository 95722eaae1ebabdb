// The console backend's decisions: write chunks on code point boundaries,
// Ctrl+C at the prompt, and the input modes of each phase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/console_rules.h"

namespace {

using namespace checker::platform::win;

TEST(WindowsConsoleChunks, NeverSplitASurrogatePair) {
  const std::wstring pair = L"\xD83D\xDE00";  // U+1F600
  struct Case {
    std::wstring Text;
    std::size_t Limit;
    std::size_t Length;
  } cases[] = {
      {L"", 8, 0},
      {L"abc", 8, 3},
      {L"abcdefgh", 8, 8},
      {L"abcdefghij", 8, 8},
      // The pair would straddle the limit: the chunk stops before it.
      {L"abcdefg" + pair, 8, 7},
      {L"abcdefg" + pair + L"x", 8, 7},
      // The pair ends exactly at the limit: it goes whole.
      {L"abcdef" + pair + L"x", 8, 8},
      {pair + pair + pair, 5, 4},
      // A lone high surrogate at the limit is no pair: nothing to keep together.
      {L"abcdefg\xD83D"
       L"x",
       8, 8},
      // A limit too small for a pair still moves on.
      {pair, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleChunkLength(c.Text, c.Limit), c.Length)
        << "size " << c.Text.size() << ", limit " << c.Limit;
  }
}

TEST(WindowsConsoleChunks, ALongTextSplitsIntoWholeCodePoints) {
  // 8191 ASCII units put every following pair across a chunk boundary once.
  std::wstring text(8191, L'a');
  for (int i = 0; i < 10000; ++i) text += L"\xD83D\xDE00";
  std::size_t at = 0;
  int chunks = 0;
  while (at < text.size()) {
    std::size_t n = consoleChunkLength(std::wstring_view(text).substr(at), 8192);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, 8192u);
    at += n;
    ++chunks;
    if (at < text.size()) {
      EXPECT_FALSE(IS_LOW_SURROGATE(text[at])) << "chunk " << chunks << " ends inside a pair";
    }
  }
  EXPECT_EQ(at, text.size());
}

TEST(WindowsConsoleRead, CtrlCReadsAgainAndOnlyAnEmptySuccessEnds) {
  struct Case {
    bool Succeeded;
    DWORD Characters;
    DWORD LastError;
    ConsoleReadStep Step;
  } cases[] = {
      {true, 5, ERROR_SUCCESS, ConsoleReadStep::Text},
      {true, 5, ERROR_OPERATION_ABORTED, ConsoleReadStep::Text},
      {true, 0, ERROR_OPERATION_ABORTED, ConsoleReadStep::Again},
      {false, 0, ERROR_OPERATION_ABORTED, ConsoleReadStep::Again},
      {true, 0, ERROR_SUCCESS, ConsoleReadStep::End},
      {false, 0, ERROR_INVALID_HANDLE, ConsoleReadStep::Failed},
      {false, 0, ERROR_SUCCESS, ConsoleReadStep::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyConsoleRead(c.Succeeded, c.Characters, c.LastError), c.Step)
        << c.Succeeded << " " << c.Characters << " " << c.LastError;
  }
}

TEST(WindowsConsoleModes, PassDropsQuickEditPromptTurnsLineEditingOn) {
  const DWORD line = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  const DWORD ext = ENABLE_EXTENDED_FLAGS;
  const DWORD quick = ENABLE_QUICK_EDIT_MODE;
  const DWORD insert = ENABLE_INSERT_MODE;
  const DWORD mouse = ENABLE_MOUSE_INPUT;
  const DWORD window = ENABLE_WINDOW_INPUT;
  struct Case {
    const char* Name;
    DWORD User;
    DWORD Pass;
    DWORD Prompt;
    DWORD Restored;
  } cases[] = {
      {"classic console default", line | ext | quick | insert | ENABLE_AUTO_POSITION,
       line | ext | insert | ENABLE_AUTO_POSITION,
       line | ext | quick | insert | ENABLE_AUTO_POSITION,
       line | ext | quick | insert | ENABLE_AUTO_POSITION},
      {"user turned Quick Edit off", line | ext | insert, line | ext | insert, line | ext | insert,
       line | ext | insert},
      {"earlier program left raw input", ext | quick | mouse | window, ext | mouse | window,
       line | ext | quick | mouse | window, ext | quick | mouse | window},
      // Extended flags hidden: Quick Edit and insert are the console's
      // defaults, and every mode we set shows them from then on.
      {"extended flags hidden", line, line | ext | insert, line | ext | quick | insert,
       line | ext | quick | insert},
      {"nothing at all", 0, ext | insert, line | ext | quick | insert, ext | quick | insert},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passInputMode(c.User), c.Pass) << c.Name;
    EXPECT_EQ(promptInputMode(c.User), c.Prompt) << c.Name;
    EXPECT_EQ(userInputMode(c.User), c.Restored) << c.Name;
    // Whatever the rest, a pass never has Quick Edit, and the change is
    // always made with the extended flags that make it take effect.
    EXPECT_EQ(passInputMode(c.User) & (quick | ext), ext) << c.Name;
  }
}

}  // namespace
