#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace reportsvc::testing {

namespace {

using checker::Error;
namespace fs = std::filesystem;

const char* const kSuperuser = "reports";

// The newest server installed under Debian's versioned folders.
std::string findBinDir() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb")) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Text for a libpq URL query value.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Argument vectors prepared before fork: the child of a process that may
// have threads must only make async-signal-safe calls.
struct PreparedCommand {
  explicit PreparedCommand(std::vector<std::string> args) : Args(std::move(args)) {
    for (auto& a : Args) Argv.push_back(a.data());
    Argv.push_back(nullptr);
  }
  std::vector<std::string> Args;
  std::vector<char*> Argv;
};

struct Identity {
  bool Switch = false;
  uid_t UID = 0;
  gid_t GID = 0;
};

// Starts command with output to outFd (or nowhere), input from /dev/null,
// no other descriptor of ours, as identity, in folder. Only async-signal-safe
// calls after fork.
pid_t spawn(PreparedCommand& command, const Identity& identity, const char* folder, int outFd) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int devNull = open("/dev/null", O_RDWR);
  if (devNull < 0) _exit(126);
  dup2(devNull, STDIN_FILENO);
  dup2(outFd >= 0 ? outFd : devNull, STDOUT_FILENO);
  dup2(outFd >= 0 ? outFd : devNull, STDERR_FILENO);
  close_range(3, ~0U, 0);
  if (identity.Switch &&
      (setgroups(0, nullptr) != 0 || setgid(identity.GID) != 0 || setuid(identity.UID) != 0))
    _exit(126);
  if (chdir(folder) != 0) _exit(126);
  execv(command.Argv[0], command.Argv.data());
  _exit(127);
}

// The exit status, or -1 when it died otherwise or outlived the bound (then
// it is killed: a hang must not hang the suite).
int waitFor(pid_t pid, std::chrono::seconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PostgresServer::PostgresServer(bool durable) {
  binDir_ = findBinDir();
  if (binDir_.empty()) {
    startError_ =
        Error::make("no PostgreSQL server under /usr/lib/postgresql (package postgresql)");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reports_pg_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    startError_ = Error::make("cannot make a temporary folder under " + pattern);
    return;
  }
  folder_ = pattern;
  if (folder_.size() + sizeof("/.s.PGSQL.5432") > sizeof(sockaddr_un{}.sun_path)) {
    startError_ = Error::make("temporary folder path too long for a Unix socket: " + folder_);
    return;
  }

  uid_ = geteuid();
  gid_ = getegid();
  if (uid_ == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) user = getpwnam("nobody");
    if (user == nullptr) {
      startError_ = Error::make("running as root, and there is no user postgres or nobody");
      return;
    }
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    asOtherUser_ = true;
    if (chown(folder_.c_str(), uid_, gid_) != 0) {
      startError_ = Error::make("cannot hand " + folder_ + " to the server's user");
      return;
    }
  }

  if (Error err = run({binDir_ + "/initdb", "--pgdata=" + folder_ + "/data",
                       std::string("--username=") + kSuperuser, "--auth=trust", "--encoding=UTF8",
                       "--no-locale", "--no-sync", "--no-instructions"})) {
    startError_ = err;
    return;
  }
  {
    // Quotes doubled: the folder name goes into a quoted configuration value.
    std::string quoted;
    for (char c : folder_) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::ofstream conf(folder_ + "/data/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = ''\n"
         << "unix_socket_directories = '" << quoted << "'\n"
         << "unix_socket_permissions = 0700\n";
    if (!durable) conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    if (!conf) {
      startError_ = Error::make("cannot write the server's settings");
      return;
    }
  }
  startError_ = start();
  if (!startError_) startGuard();
}

PostgresServer::~PostgresServer() {
  if (folder_.empty()) return;
  // Also after a start that gave up waiting: the server may run all the same.
  if (running_ || fs::exists(folder_ + "/data/postmaster.pid")) stop();
  std::error_code ec;
  fs::remove_all(folder_, ec);
  if (guardPipe_ >= 0) {
    close(guardPipe_);  // the guard sees the folder gone and leaves
    waitFor(guardPid_, std::chrono::seconds(60));
  }
}

Error PostgresServer::run(const std::vector<std::string>& argv) {
  std::string logPath = folder_ + "/harness.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return Error::make("cannot open " + logPath);
  PreparedCommand command(argv);
  Identity identity{asOtherUser_, uid_, gid_};
  pid_t pid = spawn(command, identity, folder_.c_str(), logFd);
  close(logFd);
  if (pid < 0) return Error::make("cannot start " + argv[0]);
  int status = waitFor(pid, std::chrono::seconds(120));
  if (status != 0)
    return Error::make(argv[0] + " failed (status " + std::to_string(status) + "):\n" + log());
  return Error::none();
}

Error PostgresServer::start() {
  Error err = run({binDir_ + "/pg_ctl", "--pgdata=" + folder_ + "/data",
                   "--log=" + folder_ + "/server.log", "--wait", "--timeout=60", "start"});
  if (!err) running_ = true;
  return err;
}

Error PostgresServer::stop() {
  Error err = run({binDir_ + "/pg_ctl", "--pgdata=" + folder_ + "/data", "--mode=fast", "--wait",
                   "--timeout=60", "stop"});
  if (err) {
    // Ours by its PID file, so it is ours to kill.
    if (pid_t pid = serverPID(); pid > 0) {
      kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  running_ = false;
  return err;
}

// A child that outlives a crash of this process: it waits for the pipe from
// us to close, which happens on every way out, and then stops the server and
// removes the folder unless we did so already.
void PostgresServer::startGuard() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  PreparedCommand stopCommand({binDir_ + "/pg_ctl", "--pgdata=" + folder_ + "/data",
                               "--mode=immediate", "--wait", "--timeout=60", "stop"});
  PreparedCommand removeCommand({"/bin/rm", "-rf", "--", folder_});
  Identity server{asOtherUser_, uid_, gid_};
  Identity self{};
  const char* folder = folder_.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    // Ctrl-C and a test runner's SIGTERM reach the whole group; outlive them.
    setpgid(0, 0);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    close(fds[1]);
    char byte;
    while (read(fds[0], &byte, 1) != 0) {
    }
    if (access(folder, F_OK) == 0) {
      int status;
      pid_t stopper = spawn(stopCommand, server, "/", -1);
      if (stopper > 0) waitpid(stopper, &status, 0);
      pid_t remover = spawn(removeCommand, self, "/", -1);
      if (remover > 0) waitpid(remover, &status, 0);
    }
    _exit(0);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return;
  }
  guardPipe_ = fds[1];
  guardPid_ = pid;
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + percentEncode(folder_) + "&user=" + kSuperuser;
}

checker::Result<std::string> PostgresServer::createDatabase(const std::string& options) {
  std::string name = "reports_" + std::to_string(++databases_);
  try {
    pqxx::connection connection(url("postgres"));
    pqxx::nontransaction tx(connection);
    tx.exec("CREATE DATABASE " + name + " " + options);
  } catch (const std::exception& e) {
    return {"", Error::make(std::string("cannot create a database: ") + e.what())};
  }
  return {url(name), Error::none()};
}

pid_t PostgresServer::serverPID() const {
  std::ifstream pidFile(folder_ + "/data/postmaster.pid");
  long pid = 0;
  if (!(pidFile >> pid) || pid <= 0) return -1;
  // A file left by a server that died may name a process that is not ours
  // now; ours names our data folder on its command line.
  std::string commandLine = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (commandLine.find(folder_ + "/data") == std::string::npos) return -1;
  return static_cast<pid_t>(pid);
}

long PostgresServer::memoryKiB() const {
  pid_t server = serverPID();
  if (server <= 0) return 0;
  auto pssOf = [](const std::string& pid) {
    std::ifstream rollup("/proc/" + pid + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
      if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    return 0L;
  };
  long total = pssOf(std::to_string(server));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        if (std::atol(line.c_str() + 5) == server) total += pssOf(pid);
        break;
      }
    }
  }
  return total;
}

std::string PostgresServer::log() const {
  return readFile(folder_ + "/harness.log") + readFile(folder_ + "/server.log");
}

}  // namespace reportsvc::testing
