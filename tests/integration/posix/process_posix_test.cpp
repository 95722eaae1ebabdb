// The Linux process runner: children reaped, descriptors closed, the whole
// process group killed, our own folder never searched.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_command.h"
#include "platform/process.h"

namespace checker::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandDir;
using test::ScopedEnv;

TimePoint in(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Gone, or a zombie waiting for an init that does not reap: either way dead.
bool processDead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProcessPosixTest, NoZombieAndNoDescriptorLeftAfterAnyEnd) {
  FakeCommandDir dir;
  dir.install("fake_command", "fakecmd");
  int before = openDescriptors();
  {
    ScopedEnv output("FAKE_CMD_OUTPUT", "done\n");
    EXPECT_EQ(runProcess("fakecmd", {}, in(10s)).How, ProcessOutcome::End::Exited);
  }
  {
    ScopedEnv hang("FAKE_CMD_HANG_MS", "60000");
    EXPECT_EQ(runProcess("fakecmd", {}, in(300ms)).How, ProcessOutcome::End::Killed);
  }
  EXPECT_EQ(runProcess("missing-command", {}, in(10s)).How, ProcessOutcome::End::NotStarted);
  EXPECT_EQ(openDescriptors(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessPosixTest, DeadlineKillsTheWholeProcessGroup) {
  // sh prints the pid of a background sleep, then waits on it.
  ProcessOutcome outcome = runProcess("sh", {"-c", "sleep 60 & echo $!; wait"}, in(700ms));
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Killed);
  pid_t grandchild = static_cast<pid_t>(std::stol(outcome.Output));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!processDead(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processDead(grandchild));
}

TEST(ProcessPosixTest, ExitStatusAndSignalDeath) {
  ProcessOutcome exited = runProcess("sh", {"-c", "exit 7"}, in(10s));
  EXPECT_EQ(exited.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(exited.ExitCode, 7);
  ProcessOutcome signalled = runProcess("sh", {"-c", "kill -TERM $$"}, in(10s));
  EXPECT_EQ(signalled.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(signalled.ExitCode, 128 + 15);
}

TEST(ProcessPosixTest, ExitedCommandDoesNotWaitForItsBackgroundChild) {
  // The background sleep holds the output pipe open after sh has ended.
  auto start = std::chrono::steady_clock::now();
  ProcessOutcome outcome = runProcess("sh", {"-c", "echo hi; sleep 60 &"}, in(20s));
  EXPECT_EQ(outcome.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(outcome.ExitCode, 0);
  EXPECT_EQ(outcome.Output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProcessPosixTest, OwnFolderIsNeverSearched) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::filesystem::path own = std::filesystem::path(std::string(exe, n)).parent_path();
  std::string name = "planted-beside-us-" + std::to_string(::getpid());
  std::filesystem::copy_file(test::toolPath("fake_command"), own / name);
  ScopedEnv path("PATH", own.string());
  ProcessOutcome outcome = runProcess(name, {}, in(10s));
  std::filesystem::remove(own / name);
  EXPECT_EQ(outcome.How, ProcessOutcome::End::NotStarted);
}

TEST(ProcessPosixTest, NameWithSlashIsNotStarted) {
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "exit 0"}, in(10s)).How, ProcessOutcome::End::NotStarted);
  EXPECT_EQ(runProcess("./sh", {}, in(10s)).How, ProcessOutcome::End::NotStarted);
}

}  // namespace
}  // namespace checker::platform
