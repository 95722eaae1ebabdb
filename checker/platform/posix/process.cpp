#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "platform/posix/fd.h"

extern char** environ;

namespace checker::platform {

using posix::FD;

namespace {

// The absolute path of program on the search path, the entries taken as
// written. Empty and relative entries are skipped: both would search the
// current directory, which must never happen implicitly. Every absolute entry
// counts, also when it is the current directory or our own folder (run from
// /usr/bin, or installed there, the system's commands must still be found).
std::optional<std::string> findOnPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  const char* env = ::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/bin:/bin";

  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry[0] != '/') continue;
    std::string candidate = entry + (entry.back() == '/' ? "" : "/") + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return std::nullopt;
}

// Moves fd above the standard descriptors so that the child's dup2 onto 1
// never meets the same number; keeps close-on-exec.
FD aboveStandard(FD fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  return FD(moved);
}

int toExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int pollTimeoutMs(TimePoint deadline, bool capped) {
  // Without a pidfd the child's end is only noticed by polling for it.
  return millisecondsLeft(deadline, capped ? 20 : INT_MAX);
}

// The spawned child: its process group is killed and the child reaped on
// every way out, so neither a zombie nor a stray grandchild outlives a run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {
    pidfd_ = FD(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      killGroup();
      wait(0);
    }
  }
  int pidfd() const { return pidfd_.get(); }

  // Reaps the child if it has ended (options 0: blocks until it does).
  // Returns whether it has been reaped.
  bool wait(int options) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  // True once the child has ended, without reaping it (its pid, and so its
  // process group id, stays reserved until it is reaped).
  bool ended() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return true;
    return info.si_pid == pid_;
  }
  void killGroup() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  int status() const { return status_; }

 private:
  pid_t pid_;
  FD pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads what is in the pipe now; false at end of file or on an error.
bool drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = kProcessOutputLimit - std::min(kProcessOutputLimit, out.size());
      out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_) ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool prepare(int outputFd) {
    if (!ok_) return false;
    if (::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) != 0)
      return false;
    if (::posix_spawn_file_actions_adddup2(&actions_, outputFd, 1) != 0) return false;
    if (::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) != 0)
      return false;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of ours that lack close-on-exec must not reach the command.
    if (::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) != 0) return false;
#endif
    // Its own process group, so that killing the group ends whatever it
    // started too. Ignored signals (SIGPIPE is ignored by us) and our signal
    // mask would otherwise be inherited.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t mask;
    sigemptyset(&mask);
    if (::posix_spawnattr_setsigdefault(&attr_, &defaults) != 0) return false;
    if (::posix_spawnattr_setsigmask(&attr_, &mask) != 0) return false;
    if (::posix_spawnattr_setpgroup(&attr_, 0) != 0) return false;
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    return ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  const posix_spawn_file_actions_t* actions() const {
    return &actions_;
  }
  const posix_spawnattr_t* attr() const {
    return &attr_;
  }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          TimePoint deadline) {
  ProcessOutcome outcome;
  if (std::chrono::steady_clock::now() >= deadline) return outcome;
  std::optional<std::string> path = findOnPath(program);
  if (!path) return outcome;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  FD readEnd(fds[0]);
  FD writeEnd = aboveStandard(FD(fds[1]));
  if (writeEnd.get() < 0) return outcome;

  SpawnSetup setup;
  if (!setup.prepare(writeEnd.get())) return outcome;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), environ) != 0)
    return outcome;
  Child child(pid);
  writeEnd.reset();
  ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);

  bool pipeOpen = true;
  for (;;) {
    if (child.ended()) {
      // Whatever it wrote before it ended is in the pipe now; a descendant
      // that still holds the pipe open does not keep us waiting.
      if (pipeOpen) drain(readEnd.get(), outcome.Output);
      child.killGroup();
      child.wait(0);
      outcome.How = ProcessOutcome::End::Exited;
      outcome.ExitCode = toExitCode(child.status());
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (pipeOpen) drain(readEnd.get(), outcome.Output);
      child.killGroup();
      child.wait(0);
      outcome.How = ProcessOutcome::End::Killed;
      return outcome;
    }
    pollfd pfds[2];
    nfds_t count = 0;
    if (pipeOpen) pfds[count++] = {readEnd.get(), POLLIN, 0};
    if (child.pidfd() >= 0) pfds[count++] = {child.pidfd(), POLLIN, 0};
    int r = ::poll(pfds, count, pollTimeoutMs(deadline, child.pidfd() < 0));
    if (r < 0 && errno != EINTR) {
      // Polling itself broke: do not wait blind; end the command.
      child.killGroup();
      child.wait(0);
      outcome.How = ProcessOutcome::End::Killed;
      return outcome;
    }
    if (r > 0 && pipeOpen && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!drain(readEnd.get(), outcome.Output)) {
        pipeOpen = false;
        readEnd.reset();
      }
    }
  }
}

}  // namespace checker::platform
