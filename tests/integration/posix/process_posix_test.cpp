// The Linux process runner: children reaped, descriptors closed, the whole
// process group killed, no folder searched that is not on PATH.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_command.h"
#include "platform/process.h"
#include "platform/system.h"

namespace checker::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeCommandDir;
using test::ScopedEnv;

// Judges runProcess by what it leaves behind: open descriptors, children still to be waited for,
// entries in /proc and captured output. A run ends as Exited, Killed at its deadline, or
// NotStarted. The first tests use sh or a fake command steered by environment variables; the later
// ones plant scripts that print a tag, so the output tells which folder's copy ran. PATH and the
// current directory belong to the whole process, so these tests must not run side by side in one
// process.
TimePoint in(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

// The count includes "." and ".." and the descriptor of the listing itself. That surplus is the
// same on each call, so only compare two results with each other.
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
  // The command name stands in parentheses and may itself hold blanks or a ")", so the search runs
  // from the end. In "12 (a) b) Z 1" the last ")" is followed by a blank and then the state
  // letter, Z for a zombie.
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
  // Cleared so that an old ECHILD cannot pass the check. waitpid would return a zombie's pid, or 0
  // for a child still running; -1 with ECHILD means there is no child of either kind.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessPosixTest, DeadlineKillsTheWholeProcessGroup) {
  // sh prints the pid of a background sleep, then waits on it. A run killed
  // before sh got to print is tried again with twice the time: a loaded
  // machine may be slow to start it.
  ProcessOutcome outcome;
  // The limits run 0.7, 1.4, 2.8, 5.6, 11.2 and 22.4 s; the last is past 20 s and ends the loop
  // whatever was printed.
  for (Duration limit = 700ms;; limit *= 2) {
    outcome = runProcess("sh", {"-c", "sleep 60 & echo $!; wait"}, in(limit));
    if (outcome.Output.find('\n') != std::string::npos || limit >= 20s) break;
  }
  ASSERT_EQ(outcome.How, ProcessOutcome::End::Killed);
  pid_t grandchild = 0;
  auto [end, error] = std::from_chars(outcome.Output.data(),
                                      outcome.Output.data() + outcome.Output.size(), grandchild);
  // The newline proves that the pid was captured whole; a number cut short could name some other
  // process.
  ASSERT_TRUE(error == std::errc() && grandchild > 0 && *end == '\n') << outcome.Output;
  // A killed process takes a moment to vanish, hence the polling. Even after the longest run, 22.4
  // s plus 30 s stays under the 60 s sleep, so a sleep ending by itself cannot pass for a killed
  // one.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!processDead(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processDead(grandchild));
}

TEST(ProcessPosixTest, ExitStatusAndSignalDeath) {
  ProcessOutcome exited = runProcess("sh", {"-c", "exit 7"}, in(10s));
  EXPECT_EQ(exited.How, ProcessOutcome::End::Exited);
  EXPECT_EQ(exited.ExitCode, 7);
  // Death by a signal counts as Exited, with the shell's convention of 128 plus the signal number:
  // SIGTERM is 15, which gives 143.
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
  // 10 s is below both the 20 s deadline and the 60 s sleep, so the run must have ended with sh
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

namespace fs = std::filesystem;

fs::path ownFolder() {
  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the path is empty, which callers have to check.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? fs::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() : fs::path();
}

// A script that prints tag, written as dir/name and removed at the end.
class PlantedCommand {
 public:
  PlantedCommand(const fs::path& dir, const std::string& name, const std::string& tag)
      : file_(dir / name) {
    // The temporary stream closes the file at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(file_) << "#!/bin/sh\necho " << tag << "\n";
    fs::permissions(file_, fs::perms::owner_all);
  }
  ~PlantedCommand() {
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  // A copy would delete the script while the other object still counts on it.
  PlantedCommand(const PlantedCommand&) = delete;
  PlantedCommand& operator=(const PlantedCommand&) = delete;

 private:
  fs::path file_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDirectory() {
    std::error_code ignored;
    fs::current_path(old_, ignored);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  fs::path old_;
};

// A killed run also gives "not started". The planted scripts end their output with a newline, so
// the two kinds of result cannot be confused.
std::string runTag(const std::string& program) {
  ProcessOutcome outcome = runProcess(program, {}, in(10s));
  return outcome.How == ProcessOutcome::End::Exited ? outcome.Output : "not started";
}

TEST(ProcessPosixTest, OwnFolderCountsOnlyAsAnAbsoluteEntry) {
  // Installed in /usr/bin (or /bin, the same folder with a merged /usr): the
  // system's commands sit beside us and on PATH at once.
  const fs::path own = ownFolder();
  ASSERT_FALSE(own.empty());
  // The pid keeps the name apart from real commands and from another run of the tests at the same
  // time.
  const std::string name = "qv-beside-" + std::to_string(::getpid());
  PlantedCommand beside(own, name, "own");
  // A missing folder is passed over and a trailing slash accepted. In the last row the script
  // still lies beside the test binary, but that folder is not on PATH, so it is not found.
  const struct {
    std::string Path;
    std::string Output;
  } cases[] = {
      {own.string(), "own\n"},
      {"/nonexistent-qv:" + own.string() + "/", "own\n"},
      {"/nonexistent-qv", "not started"},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.Path);
    EXPECT_EQ(runTag(name), c.Output) << "PATH " << c.Path;
  }
}

TEST(ProcessPosixTest, PlantedPingAndTraceOffThePathNeverRun) {
  FakeCommandDir system(true);
  FakeCommandDir empty(true);
  FakeCommandDir cwd(true);
  const fs::path own = ownFolder();
  ASSERT_FALSE(own.empty());
  // Declared after cwd, so the old directory is restored before the cwd object is destroyed.
  ScopedCurrentDirectory chdir(cwd.dir());
  for (const std::string& program :
       {platform::pingCommand("192.0.2.1").Program, platform::traceCommand("192.0.2.1").Program}) {
    PlantedCommand inCwd(cwd.dir(), program, "planted-cwd");
    PlantedCommand beside(own, program, "planted-own");
    PlantedCommand onPath(system.dir(), program, "system");
    // An empty PATH entry traditionally means the current directory, and "../" plus the folder's
    // name leads back to it; neither may find the planted script. The last row shows that a
    // relative entry is skipped without ending the search.
    const struct {
      std::string Path;
      std::string Output;
    } cases[] = {
        {"::.:" + empty.dir().string(), "not started"},
        {"./:tests:../" + cwd.dir().filename().string() + ":" + empty.dir().string(),
         "not started"},
        {".:" + empty.dir().string() + ":" + system.dir().string(), "system\n"},
    };
    for (const auto& c : cases) {
      ScopedEnv path("PATH", c.Path);
      EXPECT_EQ(runTag(program), c.Output) << program << " with PATH " << c.Path;
    }
  }
}

TEST(ProcessPosixTest, NameWithSlashIsNotStarted) {
  // /bin/sh exists, so it is the slash that gets it refused: runProcess takes bare names only.
  EXPECT_EQ(runProcess("/bin/sh", {"-c", "exit 0"}, in(10s)).How, ProcessOutcome::End::NotStarted);
  EXPECT_EQ(runProcess("./sh", {}, in(10s)).How, ProcessOutcome::End::NotStarted);
}

}  // namespace
}  // namespace checker::platform
