#include "platform/windows/console_rules.h"

namespace checker::platform::win {

std::size_t consoleChunkLength(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  if (n > 1 && IS_HIGH_SURROGATE(text[n - 1]) && IS_LOW_SURROGATE(text[n])) --n;
  return n == 0 ? 1 : n;
}

ConsoleReadStep classifyConsoleRead(bool succeeded, DWORD characters, DWORD lastError) {
  if (succeeded && characters > 0) return ConsoleReadStep::Text;
  // With processed input, Ctrl+C and Ctrl+Break end a pending read with no
  // characters; when the program survives the signal the user is still there.
  if (characters == 0 && lastError == ERROR_OPERATION_ABORTED) return ConsoleReadStep::Again;
  return succeeded ? ConsoleReadStep::End : ConsoleReadStep::Failed;
}

DWORD userInputMode(DWORD user) {
  if (user & ENABLE_EXTENDED_FLAGS) return user;
  return user | ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE;
}

DWORD passInputMode(DWORD user) {
  return userInputMode(user) & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE);
}

DWORD promptInputMode(DWORD user) {
  return userInputMode(user) | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
}

}  // namespace checker::platform::win
