// Building a Windows command line from separate arguments, and finding a
// command on the search path. Internal to checker/platform/windows; pure
// functions so that tests can check them without starting anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace checker::platform::win {

// One argument quoted so that the C runtime's parser (CommandLineToArgvW and
// msvcrt alike) hands it to the child exactly as given: spaces, tabs, quotes
// and backslashes included; an empty argument becomes "".
std::wstring quoteArgument(const std::wstring& arg);

// The whole command line: the program's path, then every argument.
std::wstring buildCommandLine(const std::wstring& programPath,
                              const std::vector<std::wstring>& args);

// Is path absolute: a drive letter with a backslash ("C:\x", "C:/x") or a
// UNC path ("\\server\share")? "C:x", "\x" and "x" are not.
bool isAbsolutePath(const std::wstring& path);

// Where to look for program: the entries of pathVariable (';'-separated,
// quotes around an entry removed) that are absolute, in order, as written.
// Empty and relative entries are skipped (they would search the current
// directory); an absolute entry counts whatever folder it names, the current
// directory and the exe's own folder included.
std::vector<std::wstring> searchFolders(const std::wstring& pathVariable);

// The file names to try for program in each folder: the name itself when it
// has an extension, otherwise the name with ".exe". Empty when program is
// empty or holds a path separator or a drive colon (a command is looked up by
// name only).
std::vector<std::wstring> candidateNames(const std::wstring& program);

}  // namespace checker::platform::win
