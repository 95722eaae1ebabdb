#include "responder_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "options.h"
#include "platform/crypto.h"
#include "platform/posix/fd.h"

extern char** environ;

namespace responder::testing {

using checker::platform::posix::FD;

namespace {

// The address must be dotted IPv4 text, not a host name. Port 0 in a source address lets the
// kernel pick a free port at bind.
sockaddr_in loopback(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

// The kernel picks a TCP port, then the same number is tried for UDP while the TCP socket still
// holds it. If UDP is taken, a new round starts; after 50 rounds the result is 0. Both sockets
// close on return, so nothing reserves the port afterwards.
std::uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    FD tcp(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback("127.0.0.1", 0);
    if (bind(tcp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    socklen_t length = sizeof a;
    // Reads back the port chosen by the kernel, since bind leaves the 0 in its argument untouched.
    getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&a), &length);
    FD udp(socket(AF_INET, SOCK_DGRAM, 0));
    if (bind(udp.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
  return 0;
}

ResponderProcess::ResponderProcess(const std::vector<std::string>& args,
                                   std::optional<std::string> keyInEnvironment,
                                   const std::vector<std::string>& wrapper,
                                   const std::string& binary) {
  char path[] = "/tmp/responder_log_XXXXXX";
  int logFd = mkstemp(path);
  logPath_ = path;

  std::vector<std::string> env;
  // The inherited key variable is dropped first, so the child sees only the key given here, or
  // none at all when keyInEnvironment is empty.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kKeyEnvironmentVariable, std::strlen(kKeyEnvironmentVariable)) != 0)
      env.push_back(*e);
  }
  if (keyInEnvironment)
    env.push_back(std::string(kKeyEnvironmentVariable) + "=" + *keyInEnvironment);
  std::vector<char*> envp;
  // The pointers are taken only once env is complete: a later push_back could move the strings and
  // leave them dangling. The same holds for argv below.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // With a wrapper, its first word becomes argv[0] and the binary follows as an argument.
  // posix_spawn does not search PATH, so that first word must be a path to the program.
  std::vector<std::string> argvStrings = wrapper;
  argvStrings.push_back(binary);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and thus one write offset, so their output follows on instead
  // of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A failed spawn leaves pid_ at -1, which keeps the later kill and waitpid calls from running.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);
}

// SIGKILL cannot be caught or ignored, so the blocking waitpid ends and no zombie stays behind.
// The log is removed only here, which lets output() work after the process has ended.
ResponderProcess::~ResponderProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::remove(logPath_.c_str());
}

// Opens the file anew on each call and returns everything written so far, from the beginning. Text
// the child still holds in its own buffers does not show.
std::string ResponderProcess::output() const {
  std::ifstream file(logPath_, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ResponderProcess::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    // A child that has ended is reaped here and its status kept in status_, so a later wait() or
    // stop() can still return the exit code.
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      // One more look at the log: the child may have written the text between the read above and
      // its exit.
      return output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// When waitFor has already reaped the child, the loop is skipped and the stored status is decoded.
// After a timeout pid_ stays set, so the destructor still kills the process.
int ResponderProcess::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) return -1;
  // The initial status_ of -1 does not count as a normal exit, as its low seven bits are not zero;
  // a process that was never started therefore gives -1.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ResponderProcess::stop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
  return wait();
}

std::optional<std::vector<std::uint8_t>> udpExchange(const std::string& sourceAddress,
                                                     std::uint16_t port,
                                                     const std::vector<std::uint8_t>& request,
                                                     std::chrono::milliseconds timeout) {
  FD s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in source = loopback(sourceAddress, 0);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return std::nullopt;
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other senders are
  // not delivered here.
  sockaddr_in target = loopback("127.0.0.1", port);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return std::nullopt;
  if (send(s.get(), request.data(), request.size(), 0) < 0) return std::nullopt;
  pollfd p{s.get(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // A longer datagram is cut to 256 bytes. One without payload gives an empty vector, which
  // differs from nullopt.
  std::vector<std::uint8_t> buffer(256);
  ssize_t got = recv(s.get(), buffer.data(), buffer.size(), 0);
  if (got < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

int udpBurst(const std::string& sourceAddress, std::uint16_t port, int count,
             std::chrono::milliseconds wait) {
  FD s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in source = loopback(sourceAddress, 0);
  sockaddr_in target = loopback("127.0.0.1", port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return -1;
  // The keys are kept because answers may arrive in another order than the requests, or not at
  // all.
  std::vector<checker::protocol::ClientKey> keys;
  for (int i = 0; i < count; ++i) {
    keys.push_back(randomClientKey());
    auto request = requestBytes(keys.back());
    send(s.get(), request.data(), request.size(), 0);
  }
  int answered = 0;
  auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    // The remaining time is computed anew each round, so a stream of datagrams cannot stretch the
    // total wait. Less than a millisecond left rounds down to 0 and ends the loop.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[256];
    ssize_t got = recv(s.get(), buffer, sizeof buffer, 0);
    // A receive error, such as a refused port reported back, does not end the count; later answers
    // are still read.
    if (got <= 0) continue;
    std::span<const std::uint8_t> answer(buffer, static_cast<std::size_t>(got));
    for (const auto& key : keys) {
      if (!checker::protocol::ParseResponse(answer, keyBytes(), key).Err) {
        ++answered;
        // Stops at the first key that fits, so one datagram adds at most one to the count.
        break;
      }
    }
  }
  return answered;
}

int tcpConnect(const std::string& sourceAddress, std::uint16_t port) {
  // Close-on-exec keeps the connection out of processes spawned while it is open. FD closes the
  // socket on the failure path, and release() hands it to the caller on success.
  FD s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source = loopback(sourceAddress, 0);
  sockaddr_in target = loopback("127.0.0.1", port);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return -1;
  return s.release();
}

bool exchangeOn(int fd, std::chrono::milliseconds timeout) {
  checker::protocol::ClientKey key = randomClientKey();
  auto request = requestBytes(key);
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
  // could end the whole test program.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  std::uint8_t buffer[checker::protocol::kResponseSize];
  std::size_t received = 0;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (received < sizeof buffer) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // TCP may deliver the answer in pieces, so reads continue until kResponseSize bytes are in.
    // Asking only for the missing part leaves later bytes on fd for the next exchange.
    ssize_t got = recv(fd, buffer + received, sizeof buffer - received, 0);
    if (got <= 0) return false;
    received += static_cast<std::size_t>(got);
  }
  return !checker::protocol::ParseResponse(buffer, keyBytes(), key).Err;
}

TCPOutcome tcpExchange(std::uint16_t port, const std::vector<std::uint8_t>& request,
                       std::size_t want, std::chrono::milliseconds timeout) {
  return tcpExchangeFrom("127.0.0.1", port, request, want, timeout);
}

TCPOutcome tcpExchangeFrom(const std::string& sourceAddress, std::uint16_t port,
                           const std::vector<std::uint8_t>& request, std::size_t want,
                           std::chrono::milliseconds timeout) {
  TCPOutcome outcome;
  FD s(tcpConnect(sourceAddress, port));
  if (!s.valid()) return outcome;
  outcome.Connected = true;
  if (!request.empty()) send(s.get(), request.data(), request.size(), MSG_NOSIGNAL);
  auto end = std::chrono::steady_clock::now() + timeout;
  // With want at 0 only the peer's close or the timeout ends the reading. Otherwise Received may
  // exceed want, since one read takes up to 256 bytes: with want 10, a 40-byte read is kept whole.
  while (outcome.Received.size() < want || want == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[256];
    ssize_t got = recv(s.get(), buffer, sizeof buffer, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as closed by the peer.
    if (got <= 0) {
      outcome.PeerClosed = true;
      break;
    }
    outcome.Received.insert(outcome.Received.end(), buffer, buffer + got);
  }
  return outcome;
}

checker::protocol::ClientKey randomClientKey() {
  checker::protocol::ClientKey key;
  checker::platform::randomBytes(key);
  return key;
}

std::vector<std::uint8_t> requestBytes(const checker::protocol::ClientKey& key) {
  auto request = checker::protocol::BuildRequest(key);
  return {request.begin(), request.end()};
}

std::vector<std::uint8_t> keyBytes(const std::string& key) {
  return {key.begin(), key.end()};
}

}  // namespace responder::testing
