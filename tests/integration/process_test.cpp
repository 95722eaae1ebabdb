// The process runner against a stand-in command put first on the search path.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fake_command.h"

namespace checker::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandDir;
using test::ScopedEnv;

TimePoint in(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  FakeCommandDir dir_;
  void SetUp() override { dir_.install("fake_command", "fakecmd"); }
};

TEST_F(ProcessTest, CapturesOutputAndExitStatus) {
  ScopedEnv output("FAKE_CMD_OUTPUT", "first line\nsecond line\n");
  ScopedEnv errors("FAKE_CMD_STDERR", "noise on stderr\n");
  ScopedEnv exit("FAKE_CMD_EXIT", "3");
  ProcessOutcome outcome = runProcess("fakecmd", {}, in(10s));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, 3);
  EXPECT_EQ(outcome.Output, "first line\nsecond line\n");
}

TEST_F(ProcessTest, PassesArgumentsUnchangedWithoutInput) {
  auto argsFile = dir_.dir() / "args.txt";
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile.string());
  ProcessOutcome outcome =
      runProcess("fakecmd", {"-c", "1", "two words", "$HOME", "*", ";echo x", "'q'"}, in(10s));
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(readFile(argsFile), "-c\n1\ntwo words\n$HOME\n*\n;echo x\n'q'\nstdin-empty\n");
}

TEST_F(ProcessTest, SlowOutputIsCollectedToTheEnd) {
  ScopedEnv output("FAKE_CMD_OUTPUT", "1\n2\n3\n4\n5\n");
  ScopedEnv slow("FAKE_CMD_SLOW_MS", "100");
  ProcessOutcome outcome = runProcess("fakecmd", {}, in(20s));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.Output, "1\n2\n3\n4\n5\n");
}

// A run of the hanging stand-in that the deadline ended.
struct KilledRun {
  ProcessOutcome Outcome;
  Duration Limit{};
  Duration Took{};
  // The stand-in had written its output before the kill.
  bool Written = false;
};

// Runs the hanging stand-in until it has written its output before the
// deadline killed it, doubling the time limit after a run killed before it
// got that far: a loaded machine may take longer than any fixed limit to
// start a program, and the kill must come after the output for the test to
// be about keeping it.
KilledRun runKilledAfterOutput(const std::filesystem::path& marker) {
  ScopedEnv written("FAKE_CMD_WRITTEN_FILE", marker.string());
  KilledRun run;
  for (run.Limit = 700ms;; run.Limit *= 2) {
    std::filesystem::remove(marker);
    auto start = std::chrono::steady_clock::now();
    run.Outcome = runProcess("fakecmd", {}, in(run.Limit));
    run.Took = std::chrono::steady_clock::now() - start;
    run.Written = std::filesystem::exists(marker);
    if (run.Written || run.Limit >= 20s) return run;
  }
}

TEST_F(ProcessTest, HangingCommandIsKilledAtTheDeadline) {
  ScopedEnv output("FAKE_CMD_OUTPUT", "partial\n");
  ScopedEnv hang("FAKE_CMD_HANG_MS", "60000");
  KilledRun run = runKilledAfterOutput(dir_.dir() / "written");
  ASSERT_TRUE(run.Written) << "the command never got to write its output";
  EXPECT_EQ(run.Outcome.How, ProcessOutcome::End::Killed);
  EXPECT_EQ(run.Outcome.Output, "partial\n");
  // Not before the deadline, and without waiting out the command.
  EXPECT_GE(run.Took, run.Limit - 100ms);
  EXPECT_LT(run.Took, run.Limit + 30s);
}

TEST_F(ProcessTest, ClosedOutputDoesNotEndTheWait) {
  ScopedEnv output("FAKE_CMD_OUTPUT", "before close\n");
  ScopedEnv close("FAKE_CMD_CLOSE_STDOUT", "1");
  ScopedEnv hang("FAKE_CMD_HANG_MS", "60000");
  KilledRun run = runKilledAfterOutput(dir_.dir() / "written");
  ASSERT_TRUE(run.Written) << "the command never got to close its output";
  EXPECT_EQ(run.Outcome.How, ProcessOutcome::End::Killed);
  EXPECT_EQ(run.Outcome.Output, "before close\n");
}

TEST_F(ProcessTest, OutputPastTheLimitIsReadAndDropped) {
  // Lines of a known pattern, past the limit by a megabyte: the command must
  // still run to its end (never blocked on a full pipe), and the output kept
  // is exactly the start of what it wrote.
  std::string written;
  for (int i = 0; written.size() < kProcessOutputLimit + 1024 * 1024; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    written += line + std::string(1000 - line.size(), 'x') + "\n";
  }
  auto file = dir_.dir() / "output.txt";
  std::ofstream(file, std::ios::binary) << written;
  ScopedEnv output("FAKE_CMD_OUTPUT_FILE", file.string());
  ProcessOutcome outcome = runProcess("fakecmd", {}, in(60s));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::Exited);
  ASSERT_EQ(outcome.Output.size(), kProcessOutputLimit);
  EXPECT_TRUE(outcome.Output == written.substr(0, kProcessOutputLimit));
}

TEST_F(ProcessTest, PassedDeadlineStartsNothing) {
  auto argsFile = dir_.dir() / "args.txt";
  ScopedEnv args("FAKE_CMD_ARGS_FILE", argsFile.string());
  ProcessOutcome outcome = runProcess("fakecmd", {}, in(-1ms));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::NotStarted);
  EXPECT_FALSE(std::filesystem::exists(argsFile));
}

TEST_F(ProcessTest, UnknownCommandIsNotStarted) {
  ProcessOutcome outcome = runProcess("no-such-command-here", {}, in(10s));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::NotStarted);
}

TEST(ProcessSearchTest, CurrentDirectoryCountsOnlyAsAnAbsoluteEntry) {
  // Run from the system's own folder (C:\Windows\system32, /usr/bin), the
  // commands sit in the current directory and on PATH at once; an empty or
  // relative entry never reaches them.
  FakeCommandDir planted;
  planted.install("fake_command", "plantedcmd");
  const std::string sep(1, test::pathListSeparator());
  const std::string absolute = planted.dir().string();
  const struct {
    std::string Path;
    ProcessOutcome::End How;
  } cases[] = {
      {sep + "." + sep + "sub" + sep + ".." + sep, ProcessOutcome::End::NotStarted},
      {absolute, ProcessOutcome::End::Exited},
      {"." + sep + absolute, ProcessOutcome::End::Exited},
  };
  auto saved = std::filesystem::current_path();
  std::filesystem::current_path(planted.dir());
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.Path);
    EXPECT_EQ(runProcess("plantedcmd", {}, in(10s)).How, c.How) << "PATH " << c.Path;
  }
  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace checker::platform
