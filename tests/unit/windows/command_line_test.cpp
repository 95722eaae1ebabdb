// Windows command lines and the search-path walk of the process backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/process_command_line.h"

namespace {

using namespace checker::platform::win;

// A Windows program receives one string and splits it itself, so quoting must survive that split.
// An empty argument needs quotes or it would vanish. In a\"b c the backslash before the quote is
// doubled and one more escapes the quote, giving three; a trailing backslash is doubled so that it
// does not escape the closing quote.
TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrEat) {
  struct Case {
    std::wstring Arg;
    std::wstring Quoted;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"-n", L"-n"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"\"", L"\"\\\"\""},
      // Backslashes are literal unless they precede a quote.
      {L"C:\\dir\\file", L"C:\\dir\\file"},
      {L"dir with space\\", L"\"dir with space\\\\\""},
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},
      // No shell: its special characters need no escaping.
      {L"a&b|c<d>e^f%PATH%", L"a&b|c<d>e^f%PATH%"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.Arg), c.Quoted);
}

// The program path is quoted even without spaces, unlike the arguments, and an empty argument list
// adds no trailing space.
TEST(WindowsCommandLine, ProgramPathIsQuotedAndArgumentsFollow) {
  EXPECT_EQ(buildCommandLine(L"C:\\Windows\\system32\\PING.EXE", {L"-n", L"1", L"host name"}),
            L"\"C:\\Windows\\system32\\PING.EXE\" -n 1 \"host name\"");
  EXPECT_EQ(buildCommandLine(L"C:\\x.exe", {}), L"\"C:\\x.exe\"");
}

TEST(WindowsSearchPath, KeepsEveryAbsoluteFolderAsWrittenAndSkipsTheRest) {
  // C:relative depends on the current folder of drive C and \rooted on the current drive, so both
  // are skipped like plain relative names. Surrounding quotes are removed, but "..", slashes and
  // trailing backslashes stay.
  const std::wstring path =
      L";C:\\Windows\\system32;.;bin;C:relative;\\rooted;\"C:\\Program Files\\Tools\";"
      L"C:\\Users\\me\\Downloads\\;C:\\a\\..\\Windows;\\\\server\\share\\bin;D:/unix/style;;";
  const std::vector<std::wstring> expected = {
      L"C:\\Windows\\system32", L"C:\\Program Files\\Tools", L"C:\\Users\\me\\Downloads\\",
      L"C:\\a\\..\\Windows",    L"\\\\server\\share\\bin",   L"D:/unix/style"};
  EXPECT_EQ(searchFolders(path), expected);
}

TEST(WindowsSearchPath, EmptyPathGivesNoFolder) {
  EXPECT_TRUE(searchFolders(L"").empty());
  EXPECT_TRUE(searchFolders(L";;;").empty());
}

TEST(WindowsSearchPath, CommandsAreNamesNotPaths) {
  EXPECT_EQ(candidateNames(L"ping"), std::vector<std::wstring>{L"ping.exe"});
  EXPECT_EQ(candidateNames(L"tracert.exe"), std::vector<std::wstring>{L"tracert.exe"});
  // Separators, drive prefixes and dot names would lead outside the searched folders, so they give
  // no candidate.
  for (const wchar_t* refused : {L"", L".", L"..", L".\\ping", L"..\\ping", L"C:\\ping.exe",
                                 L"C:ping", L"bin/ping", L"\\\\server\\ping"}) {
    EXPECT_TRUE(candidateNames(refused).empty()) << std::wstring(refused).size();
  }
}

}  // namespace
