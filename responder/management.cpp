/*
 * Answers trace requests over TCP, one request line and one reply per connection. open binds the
 * socket and starts the accept thread, which gives each connection it takes a worker thread. There
 * serve reads the line, and handle passes it through the request gate, the target check and the
 * trace limits before it traces. Workers share the gate, the limits and the atomic counters, while
 * workersMutex_ guards the worker list. The destructor raises stopping_, which the loops watch,
 * and joins the threads before the members they use are destroyed.
 */
#include "management.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "secret.h"
#include "target_scope.h"

namespace responder {

using checker::Error;
using checker::Result;
using checker::platform::posix::FD;

namespace {

// 30 hops of 5 probes fit in well under half of it.
constexpr std::size_t kMaxAnswer = checker::protocol::kMaxTraceAnswer;
// Covers the whole request line, so a peer sending a byte at a time gains no extra time.
constexpr auto kReadTimeout = std::chrono::seconds(3);
constexpr auto kWriteTimeout = std::chrono::seconds(3);
constexpr std::size_t kNonceCache = 65536;
// Applies both ways: a request stamped 100 is accepted while the clock here reads 70 to 130.
constexpr auto kClockWindow = std::chrono::seconds(30);
// Connections being read beyond the traces that may run.
constexpr std::size_t kSpareConnections = 4;

// Wall-clock time, because the gate compares it with the timestamp in the request; the read
// deadline uses the steady clock, which no clock change moves.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads up to the first line break within the timeout; nothing when the
// line is longer than a request can be or the peer was too slow.
std::optional<std::string> readLine(int fd, const std::atomic<bool>& stopping) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + kReadTimeout;
  char buffer[checker::protocol::kMaxTraceRequestLine + 2];
  while (!stopping.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 200 ms so that stopping is noticed soon: with 3000 ms left it
    // waits 200, with 50 left it waits 50.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    // The connection itself is blocking, so without MSG_DONTWAIT a false wake-up from poll could
    // hold the thread past the deadline.
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    // Whatever follows the first line break is dropped, since a connection carries one request.
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() > checker::protocol::kMaxTraceRequestLine) return std::nullopt;
  }
  return std::nullopt;
}

void writeAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // With MSG_NOSIGNAL a peer that has gone away gives an error here instead of a SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

// key_ copies the key before gate_ takes it by move. Members are initialised in the order of their
// declaration, so key_ has to stay declared ahead of gate_.
ManagementListener::ManagementListener(const Options& options, std::string key)
    : options_(options),
      key_(key),
      gate_(std::move(key), kClockWindow, kNonceCache),
      limits_(options.MaxTraces, options.TracesPerNetwork) {}

Result<std::unique_ptr<ManagementListener>> ManagementListener::open(const Options& options,
                                                                     std::string key) {
  auto fail = [](std::string text) {
    return Result<std::unique_ptr<ManagementListener>>{nullptr, Error::make(std::move(text))};
  };
  // From here a failed return destroys self, so the destructor must cope with an eventfd or thread
  // that does not exist yet.
  std::unique_ptr<ManagementListener> self(new ManagementListener(options, std::move(key)));
  const std::string label =
      "management tcp " + options.ManagementBind + ":" + std::to_string(options.ManagementPort);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (options.ManagementBind.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(options.ManagementPort);
    inet_pton(AF_INET6, options.ManagementBind.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(options.ManagementPort);
    inet_pton(AF_INET, options.ManagementBind.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  self->listener_ = FD(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int one = 1;
  if (!self->listener_.valid() ||
      setsockopt(self->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(self->listener_.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(self->listener_.get(), 16) != 0)
    return fail("cannot listen on " + label + ": " + std::strerror(errno));
  self->wake_ = FD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->wake_.valid()) return fail(std::string("eventfd: ") + std::strerror(errno));
  // Started last, as the loop polls both descriptors. The raw pointer stays good when self is
  // moved out, because the object stays where it is and its destructor joins the thread.
  self->acceptor_ = std::thread([raw = self.get()] { raw->acceptLoop(); });
  logLine("listening on " + label);
  return {std::move(self), Error::none()};
}

ManagementListener::~ManagementListener() {
  // Set before the eventfd is written, so that the woken loop finds the flag raised.
  stopping_ = true;
  if (wake_.valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  // Joined before the lock is taken: the accept loop locks the same mutex, so joining under it
  // could deadlock. Once it has ended, no new workers appear.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(workersMutex_);
  for (Worker& worker : workers_)
    if (worker.Thread.joinable()) worker.Thread.join();
  // After the joins, because a running handle still needs the key for its answer.
  wipe(key_);
}

void ManagementListener::reapFinished() {
  std::lock_guard lock(workersMutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->Done.load()) {
      // Done is the thread's last act, so this join hardly waits. Erasing an unjoined thread would
      // terminate the process.
      it->Thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManagementListener::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // The timeout of a second lets finished workers be reaped even when nobody connects.
    int ready = ::poll(p, 2, 1000);
    reapFinished();
    if (ready <= 0 || (p[1].revents & POLLIN)) continue;
    FD connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    std::lock_guard lock(workersMutex_);
    // With MaxTraces at 2, six workers may exist and the next connection is told busy. Finished
    // workers count until they are reaped.
    if (workers_.size() >= options_.MaxTraces + kSpareConnections) {
      ++counters_.Busy;
      writeAll(connection.get(), "REFUSED busy\n");
      continue;
    }
    // The thread keeps a reference to its entry, which holds because a list does not move its
    // elements when others come or go.
    Worker& worker = workers_.emplace_back();
    worker.Thread = std::thread([this, &worker, fd = std::move(connection)]() mutable {
      serve(std::move(fd));
      worker.Done = true;
    });
  }
}

void ManagementListener::serve(FD connection) {
  timeval timeout{static_cast<time_t>(kWriteTimeout.count()), 0};
  setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  auto line = readLine(connection.get(), stopping_);
  // Also reached when the peer hangs up, is too slow or the listener is stopping; these count as
  // malformed too.
  if (!line) {
    ++counters_.Malformed;
    writeAll(connection.get(), "REFUSED malformed\n");
    return;
  }
  writeAll(connection.get(), handle(*line));
}

std::string ManagementListener::handle(const std::string& line) {
  TraceRequest request;
  // Admission records the nonce, so a request refused further down has spent it and a retry needs
  // a new one.
  switch (gate_.admit(line, unixNow(), request)) {
    case RequestRefusal::None:
      break;
    case RequestRefusal::Malformed:
      ++counters_.Malformed;
      return "REFUSED malformed\n";
    case RequestRefusal::BadKey:
      ++counters_.BadKey;
      return "REFUSED bad-key\n";
    case RequestRefusal::Stale:
      ++counters_.Stale;
      return "REFUSED stale\n";
    case RequestRefusal::Replayed:
      ++counters_.Replayed;
      return "REFUSED replayed\n";
    case RequestRefusal::Busy:
      ++counters_.Busy;
      return "REFUSED busy\n";
  }
  // Checked ahead of the limits, so a refused target takes nothing from them.
  TargetRefusal scope =
      classifyTarget(request.Target, options_.AllowDocumentationTargets, ownNetworks());
  if (scope != TargetRefusal::None) {
    ++counters_.Target;
    return std::string("REFUSED target ") + refusalName(scope) + "\n";
  }
  // A start that returns None is paired with the finish below, so a new return in between must
  // call finish as well.
  switch (limits_.start(request.Target, TraceLimits::Clock::now())) {
    case LimitRefusal::None:
      break;
    case LimitRefusal::Concurrent:
      ++counters_.Concurrent;
      return "REFUSED concurrent\n";
    case LimitRefusal::Network:
      ++counters_.Network;
      return "REFUSED network-rate\n";
  }
  TraceResult result;
  auto echo = checker::platform::openTTLEcho();
  // A failure to open the socket still goes out as a result under the MAC and counts as served.
  if (echo.Err) {
    result.Target = request.Target;
    result.Ends = "error";
    result.Error = "cannot open an ICMP datagram socket: " + echo.Err.text();
  } else {
    TraceSettings settings;
    settings.MaxHops = request.MaxHops;
    settings.Probes = request.Probes;
    settings.Deadline = std::chrono::seconds(options_.TraceDeadlineSeconds);
    result = traceTo(*echo.Value, request.Target, settings, stopping_);
  }
  limits_.finish();
  ++counters_.Served;
  // The answer is bound to its request: a copy of another answer, or one
  // made up on the way, does not carry this MAC.
  return checker::protocol::traceAnswer(key_, request, traceJSON(result, kMaxAnswer));
}

// Each counter is loaded on its own, so while workers run the numbers need not belong to one
// moment.
std::string ManagementListener::countersLine() const {
  return "management: served " + std::to_string(counters_.Served.load()) + "; refused malformed " +
         std::to_string(counters_.Malformed.load()) + ", bad-key " +
         std::to_string(counters_.BadKey.load()) + ", stale " +
         std::to_string(counters_.Stale.load()) + ", replayed " +
         std::to_string(counters_.Replayed.load()) + ", busy " +
         std::to_string(counters_.Busy.load()) + ", target " +
         std::to_string(counters_.Target.load()) + ", concurrent " +
         std::to_string(counters_.Concurrent.load()) + ", network-rate " +
         std::to_string(counters_.Network.load());
}

}  // namespace responder
