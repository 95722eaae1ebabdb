/*
 * Runs the service binary as a child process, follows it through its log file and exit status, and
 * talks to it over plain loopback sockets. The constructor forks the child with its output sent to
 * the log, and awaitListening() reads the port from there, which tests then pass to httpRequest().
 * That builds the bytes for httpRaw(), which connects, sends, reads until close and splits the
 * answer. Methods that reap the child set pid_ to -1, and the others take that as "no child", so a
 * process number the system may have reused is not signalled.
 */
#include "service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace reportsvc::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "report-service-test-XXXXXX").string();
  // mkdtemp() writes the final name over the X characters in place, so it needs a writable buffer.
  // On failure it returns null and path_ stays empty.
  char* made = mkdtemp(pattern.data());
  if (made) path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Writes beside the target and renames over it, so a service reading path at that moment sees the
// old file or the new one, not a half-written one.
void writeFile(const std::string& path, const std::string& text, int mode) {
  std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Sets the mode exactly, whatever the umask, and before the file gets its final name.
  chmod(temporary.c_str(), static_cast<mode_t>(mode));
  std::rename(temporary.c_str(), path.c_str());
}

// A file that cannot be opened reads as an empty string. log() relies on this while the child has
// not yet created its log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ServiceProcess::ServiceProcess(const std::string& dataDir,
                               const std::vector<std::string>& extraArgs, bool waitUntilListening) {
  // The log lies next to the data folder, not in it, so the service does not find it among its
  // data. The object's address keeps instances that are alive together apart.
  logPath_ =
      dataDir + "/../service-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".log";
  // REPORT_SERVICE_UNDER_TEST runs the tests against another build (an older
  // one, to see a test catch the fault it is meant to catch).
  const char* other = std::getenv("REPORT_SERVICE_UNDER_TEST");
  // Port 0 lets the system pick a free port, so several services can run at once.
  std::vector<std::string> args = {other ? other : REPORT_SERVICE_BINARY,
                                   "--data",
                                   dataDir,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--public-url",
                                   publicURL()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit() skips the exit handlers and buffered output copied from the test process. A binary
    // that could not be started shows up as exit status 127.
    _exit(127);
  }
  if (waitUntilListening) awaitListening();
}

bool ServiceProcess::awaitListening() {
  if (!waitForLog("listening on http")) return false;
  std::smatch match;
  std::string text = log();
  // A log line ending in :41873 sets port_ to 41873. Without a match port_ stays 0, which
  // started() reports as a failed start.
  if (std::regex_search(text, match, std::regex(R"(listening on https?://127\.0\.0\.1:(\d+))")))
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  return port_ != 0;
}

ServiceProcess::~ServiceProcess() {
  // The guard is vital: kill() with -1 would signal every process the user is allowed to signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(logPath_.c_str());
}

std::string ServiceProcess::log() const {
  return readFile(logPath_);
}

bool ServiceProcess::waitForLog(const std::string& text, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    // A child that has exited writes nothing more, so waiting on is pointless. Its exit status is
    // dropped here, and a later wait() or stop() returns -1.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      // Looks once more, as the text may have been written between the last read and the exit.
      return log().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServiceProcess::wait(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // Returns 0 while the child still runs. On a timeout pid_ is kept, so the destructor can still
    // kill the child.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

int ServiceProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return wait(std::chrono::seconds(30));
}

void ServiceProcess::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Can block without a time limit because SIGKILL cannot be caught or ignored.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int connectLoopback(std::uint16_t port) {
  // Close-on-exec keeps a service started later from inheriting this socket and holding the
  // connection open after the test closes it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Twenty seconds for each receive or send, so a silent server ends the read instead of hanging
  // the test.
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string readUntilClosed(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  // Zero means the peer closed and a negative value an error or timeout. Either way, what arrived
  // so far is returned.
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

HTTPAnswer httpRaw(std::uint16_t port, const std::string& bytes) {
  HTTPAnswer answer;
  int fd = connectLoopback(port);
  if (fd < 0) return answer;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only part of the bytes. MSG_NOSIGNAL turns a connection closed early into an
    // error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Goes on to read, as the server may have answered before it stopped taking input.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text = readUntilClosed(fd);
  close(fd);
  std::size_t headEnd = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
  // Skips the nine characters of "HTTP/1.1 ", and atoi() stops at the next space, so "HTTP/1.1 404
  // Not Found" gives 404.
  answer.Status = std::atoi(text.c_str() + 9);
  std::istringstream head(text.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first colon only, so colons inside a value survive. If a name repeats, the
    // last value wins.
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    answer.Headers[name] = value;
  }
  answer.Body = text.substr(headEnd + 4);
  return answer;
}

HTTPAnswer httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const std::vector<std::string>& headers) {
  // Connection: close matters: httpRaw() takes the closing of the connection as the end of the
  // answer.
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& header : headers) request += header + "\r\n";
  // A POST or PUT with no body still states a Content-Length of 0.
  if (!body.empty() || method == "POST" || method == "PUT")
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return httpRaw(port, request);
}

checker::Report sampleReport(int targets, int hops, const std::string& marker) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = marker;
  for (int t = 0; t < targets; ++t) {
    checker::ServerCheck check;
    check.Name = "Сервер " + std::to_string(t);
    check.Host = "192.0.2." + std::to_string(10 + t);
    check.Port = 27015 + t;
    check.ICMP = {true, 20 + t, ""};
    // Targets 0, 3, 6 and so on fail TCP, so a report with two or more targets holds both
    // outcomes.
    check.TCP = {t % 3 != 0, t % 3 != 0 ? 25 : 0, t % 3 != 0 ? "" : "нет ответа"};
    check.UDP = {true, 22, ""};
    for (int h = 1; h <= hops; ++h) {
      checker::HopInfo hop;
      hop.TTL = h;
      // With five hops, hops 1 to 4 answer in 2, 4, 6 and 8 and hop 5 is lost, with no address or
      // name set. Hop 3 carries the script tag.
      if (h % 5 == 0) {
        hop.Lost = true;
      } else {
        hop.IP = "198.51.100." + std::to_string(h);
        hop.Host = h == 3 ? "<script>alert(1)</script>.example.net"
                          : "hop" + std::to_string(h) + ".example.net";
        hop.Ms = h * 2;
      }
      check.ICMPTrace.push_back(hop);
    }
    // Only a failed TCP check gets a TCP trace, a copy of the ICMP one.
    if (!check.TCP.OK) check.TCPTrace = check.ICMPTrace;
    report.Servers.push_back(check);
  }
  return report;
}

}  // namespace reportsvc::testing
