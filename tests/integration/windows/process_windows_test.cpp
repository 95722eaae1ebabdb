// The Windows process runner with real child processes under the real
// loader: argument quoting, the search-path walk, NUL input, the job kill.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "test_paths.h"
#include "windows_test_support.h"

namespace {

using namespace checker::test::win;
using checker::platform::ProcessOutcome;
using checker::platform::runProcess;
using Clock = std::chrono::steady_clock;

const std::wstring kToolsDir =
    fullPath(widen(checker::test::bundledOr("tools", CHECKER_TEST_BINARY_DIR "/tools")));
const std::wstring kProgramsDir =
    fullPath(widen(checker::test::bundledOr("windows_programs", CHECKER_WINDOWS_PROGRAMS_DIR)));

Clock::time_point in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool samePath(const std::string& a, const std::wstring& b) {
  return CompareStringOrdinal(widen(a).c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

TEST(WindowsProcess, EveryArgumentArrivesExactlyAsGiven) {
  ScopedVariable path(L"PATH", kToolsDir);
  const std::vector<std::string> args = {"",
                                         "plain",
                                         "two words",
                                         "tab\there",
                                         "say \"hi\"",
                                         "\"",
                                         "\"\"",
                                         "C:\\dir\\file",
                                         "dir with space\\",
                                         "ends\\\\",
                                         "a\\\"b c",
                                         "a&b|c<d>e^f%PATH%",
                                         "  lead and trail  ",
                                         "-n"};
  auto outcome = runProcess("echo_args", args, in(std::chrono::seconds(30)));
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, static_cast<int>(args.size()));
  auto got = lines(outcome.Output);
  ASSERT_EQ(got.size(), args.size() + 1) << outcome.Output;
  EXPECT_TRUE(samePath(got[0], kToolsDir + L"\\echo_args.exe")) << got[0];
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(got[i + 1], hex(args[i])) << "argument " << i << ": " << args[i];
  }
}

TEST(WindowsProcess, ExeFolderCountsOnlyAsAnAbsoluteEntry) {
  // The exe may sit in a folder that is also on PATH (a tools folder, or
  // system32 itself): an absolute entry naming it counts.
  const std::wstring exeFolder = ownFolder();
  const std::wstring planted = exeFolder + L"\\qvbeside.exe";
  ASSERT_TRUE(copyFile(kToolsDir + L"\\echo_args.exe", planted));
  ScopedFile cleanup(planted);
  for (const std::wstring& entry : {exeFolder, exeFolder + L"\\"}) {
    ScopedVariable path(L"PATH", L"C:\\nonexistent-qv;" + entry);
    auto outcome = runProcess("qvbeside", {}, in(std::chrono::seconds(30)));
    ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited);
    auto got = lines(outcome.Output);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(samePath(got[0], planted)) << got[0];
  }
}

TEST(WindowsProcess, PlantedPingAndTracertOffThePathNeverRun) {
  // The Downloads case: ping.exe and tracert.exe planted beside the exe and
  // in the current directory; a stand-in for the system's commands on PATH.
  ScratchFolder scratch;
  const std::wstring cwd = scratch.sub(L"cwd");
  const std::wstring system = scratch.sub(L"system");
  const std::wstring empty = scratch.sub(L"empty");
  const std::wstring exeFolder = ownFolder();
  const std::wstring tool = kToolsDir + L"\\echo_args.exe";
  ScopedCurrentDirectory inCwd(cwd);
  const checker::platform::CommandLine commands[] = {checker::platform::pingCommand("192.0.2.1"),
                                                     checker::platform::traceCommand("192.0.2.1")};
  for (const auto& command : commands) {
    const std::wstring file = widen(command.Program) + L".exe";
    ASSERT_TRUE(copyFile(tool, exeFolder + L"\\" + file));
    ScopedFile planted(exeFolder + L"\\" + file);
    ASSERT_TRUE(copyFile(tool, cwd + L"\\" + file));
    ASSERT_TRUE(copyFile(tool, system + L"\\" + file));
    {
      ScopedVariable path(L"PATH", L";.;..\\cwd;" + empty + L";" + system);
      auto outcome = runProcess(command.Program, command.Args, in(std::chrono::seconds(30)));
      ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited) << command.Program;
      auto got = lines(outcome.Output);
      ASSERT_EQ(got.size(), command.Args.size() + 1) << outcome.Output;
      EXPECT_TRUE(samePath(got[0], system + L"\\" + file)) << got[0];
      EXPECT_EQ(got.back(), hex("192.0.2.1"));
    }
    {
      ScopedVariable path(L"PATH", L";.;cwd;..\\cwd;" + empty);
      auto outcome = runProcess(command.Program, command.Args, in(std::chrono::seconds(30)));
      EXPECT_EQ(outcome.How, ProcessOutcome::End::NotStarted) << outcome.Output;
    }
  }
}

TEST(WindowsProcess, CommandsAreFoundByNameOnly) {
  ScopedVariable path(L"PATH", kToolsDir);
  for (const std::string& program :
       {narrow(kToolsDir) + "\\echo_args.exe", std::string(".\\echo_args"), std::string("")}) {
    auto outcome = runProcess(program, {}, in(std::chrono::seconds(30)));
    EXPECT_EQ(outcome.How, ProcessOutcome::End::NotStarted) << program;
  }
  EXPECT_EQ(runProcess("no_such_command_qv", {}, in(std::chrono::seconds(30))).How,
            ProcessOutcome::End::NotStarted);
  // A deadline that has passed starts nothing.
  EXPECT_EQ(runProcess("echo_args", {}, Clock::now() - std::chrono::milliseconds(1)).How,
            ProcessOutcome::End::NotStarted);
  auto named = runProcess("echo_args.exe", {"a", "b", "c"}, in(std::chrono::seconds(30)));
  EXPECT_EQ(named.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(named.ExitCode, 3);
}

TEST(WindowsProcess, ChildReadsEmptyInputAndWritesUTF8BytesToThePipe) {
  ScopedVariable path(L"PATH", kToolsDir);
  auto start = Clock::now();
  auto outcome = runProcess("console_roundtrip", {}, in(std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, 0);
  // The bytes of the text, unchanged: no code page conversion on a pipe.
  EXPECT_EQ(outcome.Output, "Проверка ✓ связи\nstdin bytes: 0\n");
}

TEST(WindowsProcess, DeadlineKillsTheWholeProcessTree) {
  ScratchFolder scratch;
  const std::wstring marker = scratch.path() + L"\\grandchild-survived";
  ScopedVariable path(L"PATH", kProgramsDir);
  // The kill must come after the parent started the child, and a loaded
  // machine may take longer than any fixed limit to get that far: the limit
  // doubles until it does. The child waits well past each limit before it
  // leaves its marker, so only a child that outlived the kill leaves one.
  for (auto limit = std::chrono::milliseconds(1000);; limit *= 2) {
    const auto childDelay = limit + std::chrono::seconds(3);
    auto start = Clock::now();
    auto outcome = runProcess(
        "spawn_tree", {"parent", narrow(marker), std::to_string(childDelay.count())}, in(limit));
    auto took = Clock::now() - start;
    EXPECT_EQ(outcome.How, ProcessOutcome::End::Killed);
    EXPECT_GE(took, limit - std::chrono::milliseconds(100));
    // Killed at the limit, not after the parent's own 60 s.
    EXPECT_LT(took, limit + std::chrono::seconds(10));
    const bool childStarted = outcome.Output.find("parent started child") != std::string::npos;
    if (!childStarted && limit < std::chrono::seconds(16)) continue;
    ASSERT_TRUE(childStarted) << outcome.Output;
    Sleep(static_cast<DWORD>((childDelay + std::chrono::seconds(1)).count()));
    EXPECT_FALSE(fileExists(marker));
    return;
  }
}

}  // namespace
