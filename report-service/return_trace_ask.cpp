/*
 * Carries out one signed request and answer over a non-blocking TCP socket. The socket calls
 * themselves never wait; waitFor does, in short slices, so that both the deadline and the stop
 * flag can end the exchange at connect, send or receive. Failures up to the end of reading become
 * errors of kind Unreachable that name the step, and what was read then goes to readTraceAnswer
 * together with the request it must belong to.
 */
#include "return_trace_ask.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/trace_request.h"
#include "platform/crypto.h"

namespace reportsvc {

namespace {

using checker::Error;
using checker::Result;
using Clock = std::chrono::steady_clock;

// The JSON line, its MAC line, and a little for line breaks; or a refusal.
constexpr std::size_t kMostAnswer = checker::protocol::kMaxTraceAnswer + 64 + 8;
// How often a wait looks at the stop flag.
constexpr int kSliceMs = 100;

// Owns the descriptor and closes it on each of the many early returns. Copying is deleted because
// two owners would close the same number twice. A negative value is accepted, so the caller can
// construct first and test get() afterwards.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until the deadline: true when they came.
bool waitFor(int fd, short events, Clock::time_point until, const std::atomic<bool>& stop,
             bool& stopped) {
  // stopped is set only when the flag ended the wait, which lets callers tell a shutdown from a
  // timeout; a false return with stopped unset means the deadline passed or poll failed.
  while (!stop.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // With 250 ms left the polls last at most 100, 100 and 50 ms. An interrupted poll goes round
    // again, and the time left is computed anew, so signals cannot stretch the deadline.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
    if (ready < 0 && errno != EINTR) return false;
    // poll also reports errors and hang-ups as ready, so true means only that the next socket call
    // will not wait; that call tells what happened.
    if (ready > 0) return true;
  }
  stopped = true;
  return false;
}

// Gives 32 lowercase digits for 16 random bytes, high half first: 0xA7 becomes "a7". An empty
// string means that no random bytes were to be had, and the caller must then give up.
std::string nonceHex() {
  std::uint8_t bytes[16];
  if (!checker::platform::randomBytes(bytes)) return {};
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

}  // namespace

Result<std::string> askReturnTrace(const ManagementEndpoint& endpoint, std::uint32_t target,
                                   const TraceAskLimits& limits, const std::atomic<bool>& stop) {
  const std::string label = endpoint.Address + ":" + std::to_string(endpoint.Port);
  auto fail = [&](const std::string& why) {
    return Result<std::string>{{}, Error::make(checker::ErrorKind::Unreachable, why)};
  };
  checker::protocol::TraceRequest request;
  request.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  request.Nonce = nonceHex();
  if (request.Nonce.empty()) return fail("no random source for the request's nonce");
  request.Target = target;
  request.MaxHops = limits.MaxHops;
  request.Probes = limits.Probes;
  // The request must not change after this line: the same object, nonce included, is handed to
  // readTraceAnswer to check the answer against.
  const std::string line = checker::protocol::traceRequestLine(endpoint.Key, request) + "\n";

  sockaddr_storage storage{};
  socklen_t length = 0;
  // A colon occurs in IPv6 text and never in dotted IPv4. inet_pton takes numeric addresses only,
  // so a host name is refused here and no name lookup can block outside the deadlines.
  const bool v6 = endpoint.Address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(endpoint.Port);
    if (inet_pton(AF_INET6, endpoint.Address.c_str(), &a->sin6_addr) != 1)
      return fail("not an address: " + label);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(endpoint.Port);
    if (inet_pton(AF_INET, endpoint.Address.c_str(), &a->sin_addr) != 1)
      return fail("not an address: " + label);
    length = sizeof *a;
  }
  Socket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(std::string("socket: ") + std::strerror(errno));
  bool stopped = false;
  const auto connectUntil = Clock::now() + limits.Connect;
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; a connect that succeeds at once
    // skips the wait altogether.
    if (errno != EINPROGRESS) return fail("connect " + label + ": " + std::strerror(errno));
    if (!waitFor(socket.get(), POLLOUT, connectUntil, stop, stopped))
      return fail("connect " + label + (stopped ? ": the service is stopping" : ": timed out"));
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from, say, a
    // refused connection.
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail("connect " + label + ": " + std::strerror(error));
  }
  // One deadline covers sending and receiving together and starts after the connect, so the
  // defaults allow about 3 + 30 seconds in all.
  const auto until = Clock::now() + limits.Answer;
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (!waitFor(socket.get(), POLLOUT, until, stop, stopped))
      return fail("send to " + label + (stopped ? ": the service is stopping" : ": timed out"));
    // send may take only part of the line, hence the offset. MSG_NOSIGNAL turns a connection
    // closed by the peer into an EPIPE error instead of a SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return fail("send to " + label + ": " + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // The answer ends when the peer closes, not at a line break. A peer that sends everything but
  // keeps the connection open runs into the deadline, and the text received is dropped.
  for (;;) {
    if (!waitFor(socket.get(), POLLIN, until, stop, stopped))
      return fail("answer from " + label +
                  (stopped ? ": the service is stopping" : ": none within the deadline"));
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail("answer from " + label + ": " + std::strerror(errno));
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so the string outgrows the limit by one buffer at most before the
    // exchange is abandoned.
    if (answer.size() > kMostAnswer) return fail("answer from " + label + ": too long");
  }
  return checker::protocol::readTraceAnswer(endpoint.Key, request, answer);
}

}  // namespace reportsvc
