// The decisions of the console backend, apart from the calls that act on
// them: how much text one write takes, what an empty console read means, and
// the input modes of each phase. Internal to checker/platform/windows; pure
// functions so that tests can check them without a console.
#pragma once

#include <cstddef>
#include <string_view>

#include <windows.h>

namespace checker::platform::win {

// The number of UTF-16 units of text to hand to one console write of at most
// limit units. With a limit of 2 or more it never ends between the two halves
// of a surrogate pair (each half alone would show as a replacement
// character). At least 1 while text is not empty, so a writer moves on.
std::size_t consoleChunkLength(std::wstring_view text, std::size_t limit);

enum class ConsoleReadStep {
  Text,   // characters arrived
  Again,  // Ctrl+C or Ctrl+Break aborted the read: nothing was typed yet
  End,    // the console's end of input
  Failed  // a read error
};

// What one ReadConsoleW call means, given its result, the characters it
// returned and the thread's last error after it (cleared before the call).
ConsoleReadStep classifyConsoleRead(bool succeeded, DWORD characters, DWORD lastError);

// Console input modes. user is the mode found at start. The extended flags
// (Quick Edit, insert mode) can only be read while a program has left
// ENABLE_EXTENDED_FLAGS set; when they are hidden, the console's defaults
// (both on) are taken as the user's.
DWORD userInputMode(DWORD user);
// During a pass: the user's mode without Quick Edit.
DWORD passInputMode(DWORD user);
// At the repeat prompt: the user's mode with line input, echo and processed
// input (Ctrl+C) on.
DWORD promptInputMode(DWORD user);

}  // namespace checker::platform::win
