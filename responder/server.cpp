/*
 * Runs the responder as one event loop over epoll, answering handshake, arrivals and quality
 * requests on TCP and UDP. open builds a Server and binds every endpoint through bindAll; run then
 * waits for events and sends each to its handler by the Tagged object stored with the descriptor.
 * TCP bytes pass from serveConnection through readRequests into a connection's Pending text, which
 * flush writes out, while datagrams are answered at once. All handlers share the key, counters,
 * limiters and log throttle without locks, because they run one after another in that loop. Expiry
 * and housekeeping follow each batch of events.
 */
#include "server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include "log.h"
#include "platform/crypto.h"
#include "platform/posix/systemd_notify.h"
#include "udp_reply.h"

namespace responder {

namespace proto = checker::protocol;
using checker::Error;
using checker::Result;

namespace {

// A handler that stops at this limit leaves the rest queued in the kernel. The epoll registrations
// are level-triggered, so the next wait reports the descriptor again, and one busy socket cannot
// keep the others from their turn.
constexpr int kBatch = 64;                 // events, accepts or datagrams per wake-up
// Compared before an answer is added, so Pending can exceed this by up to one answer.
constexpr std::size_t kMaxPending = 4096;  // unread answers a client may pile up
constexpr auto kHousekeepingEvery = std::chrono::seconds(1);
constexpr int kLogLinesPerWindow = 10;  // lines of one kind per window
constexpr auto kLogWindow = std::chrono::seconds(10);

std::string errnoText(int err) {
  return std::strerror(err);
}

std::string numberText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string endpointText(const std::string& address, std::uint16_t port) {
  // IPv6 addresses contain colons themselves; the brackets keep the port distinguishable.
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

// Would these first bytes ever start a valid request? Lets a TCP connection
// that sends garbage be closed at its first wrong byte.
// Both are 22 bytes: the handshake request and the arrivals question.
bool plausiblePrefix(const std::uint8_t* bytes, std::size_t count) {
  static const std::uint8_t kHead[5] = {'Q', 'P', 'R', 'B', proto::kVersion};
  // Only the bytes received so far are compared: after 2 bytes just 'Q' and 'P' are checked, and
  // the operation byte counts from the sixth on. A true result therefore means "not wrong yet",
  // and the full parse still has to follow.
  std::size_t n = std::min<std::size_t>(count, sizeof kHead);
  if (!std::equal(bytes, bytes + n, kHead)) return false;
  return count <= 5 || bytes[5] == proto::kOpRequest || bytes[5] == proto::kOpArrivalsRequest;
}

std::uint64_t microsecondsOf(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// Raises the soft descriptor limit towards wanted as far as the hard limit
// allows. Returns the soft limit in force.
rlim_t raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // With a soft limit of 1024, a hard limit of 4096 and 5000 wanted, the result is 4096. If
    // setting it fails, the limit is read again so that the caller gets the value really in force.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Holds one descriptor in reserve. When the process runs out, giving it up makes room to accept a
// waiting connection and close it.
FD openSpare() {
  return FD(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

Server::Server(const Options& options, std::string key, KeyReader reloadKey)
    : options_(options),
      key_(std::move(key)),
      reloadKey_(std::move(reloadKey)),
      admission_({options.MaxConnections, options.ConnectionsPerSource}),
      limiter_(options.UDPRate, options.UDPBurst, options.UDPPrefixes),
      qualityLimiter_(options.QualityRate, options.QualityBurst, options.UDPPrefixes),
      sessions_(QualityLimits{.MaxSessions = options.QualitySessions}),
      throttle_(kLogLinesPerWindow, kLogWindow, logLine) {
  // The block identifies this run of the responder; the number counts answers.
  checker::platform::randomBytes(block_);
}

Server::~Server() {
  // Wipe the key before the memory is returned.
  std::fill(key_.begin(), key_.end(), '\0');
}

Result<std::unique_ptr<Server>> Server::open(const Options& options, std::string key,
                                             KeyReader reloadKey) {
  std::unique_ptr<Server> server(new Server(options, std::move(key), std::move(reloadKey)));
  Error err = server->bindAll();
  // Returning here destroys the half-built server, and with it the sockets bound before the
  // failure.
  if (err) return {nullptr, err};
  return {std::move(server), Error::none()};
}

// Runs inside the event loop between two handlers, so no answer is ever built from a half-replaced
// key. A failed read leaves the key in use untouched.
void Server::reloadKey() {
  if (!reloadKey_) {
    logLine("SIGHUP: the key came from the environment, which is read once; keeping it");
    return;
  }
  auto key = reloadKey_();
  if (key.Err) {
    logLine("SIGHUP: keeping the key in use: " + key.Err.text());
    return;
  }
  // Answers from now on carry the new key; the old one is wiped first.
  std::fill(key_.begin(), key_.end(), '\0');
  key_ = std::move(key.Value);
  logLine("SIGHUP: key file read again");
}

// The kernel keeps only the raw pointer, so the tagged object must stay at its address for as long
// as the descriptor is registered. Handlers are therefore held by unique_ptr, which keeps them in
// place when handlers_ grows.
void Server::watch(int fd, std::uint32_t events, Tagged* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
}

Error Server::bindAll() {
  // Comes first because it may lower the connection cap and replace admission_, which must happen
  // before any connection has been counted there.
  if (Error err = fitDescriptorLimit()) return err;
  spare_ = openSpare();
  epoll_ = FD(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error::make("epoll_create1: " + errnoText(errno));

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // A signalfd only receives signals that are blocked; unblocked, SIGTERM, SIGINT and SIGHUP would
  // take their default action and end the process before the loop could read them.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a peer that has gone away must show up as an error from the call, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto signal = std::make_unique<Handler>();
  signal->What = Kind::Signal;
  signal->Socket = FD(signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal->Socket.valid()) return Error::make("signalfd: " + errnoText(errno));
  watch(signal->Socket.get(), EPOLLIN, signal.get());
  handlers_.push_back(std::move(signal));

  for (const std::string& address : options_.BindAddresses) {
    for (std::uint16_t port : options_.Ports) {
      if (Error err = addListener(Kind::TCPListener, address, port)) return err;
      if (Error err = addListener(Kind::UDPSocket, address, port)) return err;
    }
  }
  return Error::none();
}

Error Server::fitDescriptorLimit() {
  // Standard streams, epoll, signals, the spare, two per endpoint, and some
  // room for the libraries.
  const std::size_t reserved = 16 + 2 * options_.Ports.size() * options_.BindAddresses.size();
  rlim_t limit = raiseDescriptorLimit(options_.MaxConnections + reserved);
  auto fitted = fitCaps({options_.MaxConnections, options_.ConnectionsPerSource},
                        static_cast<std::size_t>(limit), limit == RLIM_INFINITY, reserved);
  if (fitted.Err) return fitted.Err;
  if (fitted.Value.Max == options_.MaxConnections) return Error::none();
  logLine("descriptor limit of " + std::to_string(limit) + " allows " +
          std::to_string(fitted.Value.Max) + " connections: cap lowered from " +
          std::to_string(options_.MaxConnections));
  // The options are changed along with the admission object because the log lines about the caps
  // print the values from options_.
  options_.MaxConnections = fitted.Value.Max;
  options_.ConnectionsPerSource = fitted.Value.PerSource;
  admission_ = ConnectionAdmission(fitted.Value);
  return Error::none();
}

Error Server::addListener(Kind kind, const std::string& address, std::uint16_t port) {
  bool tcp = kind == Kind::TCPListener;
  std::string label = std::string(tcp ? "tcp " : "udp ") + endpointText(address, port);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // The address family follows from which parser accepts the text: IPv4 is tried first, then IPv6.
  // Host names are not resolved and end in the error below.
  if (inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1)
      return Error::make("cannot bind " + label + ": not a numeric address");
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
    family = AF_INET6;
  }

  FD socket(::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Error::make("cannot open " + label + ": " + errnoText(errno));
  int one = 1;
  // Lets a restarted responder bind a port while connections of the previous run are still in
  // TIME_WAIT. UDP has no such state, so its sockets go without the option.
  if (tcp) setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // An IPv6 socket serves IPv6 only, so that 0.0.0.0 and :: can both be bound.
    setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (!tcp) setsockopt(socket.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  } else if (!tcp) {
    // Answers leave from the address the request came to, also on a host
    // with several addresses (a connected client socket accepts no other).
    setsockopt(socket.get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return Error::make("cannot bind " + label + ": " + errnoText(errno));
  if (tcp && ::listen(socket.get(), 1024) != 0)
    return Error::make("cannot listen on " + label + ": " + errnoText(errno));

  auto handler = std::make_unique<Handler>();
  handler->What = kind;
  handler->Socket = std::move(socket);
  handler->Label = label;
  // Registered only after bind and listen have succeeded. On any earlier return the local FD
  // closes the socket, and nothing in epoll refers to it.
  watch(handler->Socket.get(), EPOLLIN, handler.get());
  handlers_.push_back(std::move(handler));
  return Error::none();
}

// A view into key_, not a copy: reloadKey makes it stale, so it is fetched afresh for each answer
// and never stored.
std::span<const std::uint8_t> Server::keyBytes() const {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key_.data()),
                                       key_.size());
}

proto::Response Server::answer(const proto::ClientKey& clientKey) {
  // The number moves on with each handshake answer, so two answers to the same client key still
  // differ. Arrivals and quality answers use neither the block nor the number.
  return proto::BuildResponse(clientKey, block_, ++number_, keyBytes());
}

proto::ArrivalsAnswer Server::arrivalsAnswer(const Connection& connection,
                                             const proto::SessionKey& session) {
  // An unknown session, or one opened from another address, is told as
  // nothing arrived: the key alone does not reveal another's stream.
  proto::Arrivals arrivals =
      sessions_.arrivals(session, connection.PeerIP).value_or(proto::Arrivals{});
  return proto::BuildArrivalsAnswer(session, arrivals, keyBytes());
}

// The count of connections refused at the cap also includes those that shedConnection closed for
// want of a descriptor.
void Server::logCounters(const char* prefix) {
  logLine(std::string(prefix) + ": answered tcp " + std::to_string(counters_.AnsweredTCP) +
          ", udp " + std::to_string(counters_.AnsweredUDP) + "; dropped by udp rate limit " +
          std::to_string(counters_.RateLimited) + "; ignored tcp " +
          std::to_string(counters_.GarbageTCP) + ", udp " + std::to_string(counters_.GarbageUDP) +
          "; connections refused at cap " + std::to_string(counters_.Refused) +
          ", at the cap per source " + std::to_string(counters_.RefusedPerSource) +
          ", closed at end of lifetime " + std::to_string(counters_.LifetimeClosed) +
          "; quality requests " + std::to_string(counters_.QualityRequests) + ", answered " +
          std::to_string(counters_.QualityAnswered) + ", dropped by quality rate limit " +
          std::to_string(counters_.QualityRateLimited) + ", refused " +
          std::to_string(counters_.QualityRefused) + "; arrivals answered " +
          std::to_string(counters_.ArrivalsAnswered));
}

void Server::acceptConnections(Handler& listener) {
  Clock::time_point now = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = accept4(listener.Socket.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Only a lack of descriptors, in the process (EMFILE) or the whole system (ENFILE), needs
      // action. The waiting connection would otherwise stay queued and wake the loop without end.
      if (errno != EMFILE && errno != ENFILE) return;  // EAGAIN and the rest: wait
      throttle_.line("accept failed",
                     "accept on " + listener.Label + ": " + errnoText(errno) +
                         ": closing new connections at once",
                     now);
      switch (shedConnection(listener)) {
        case Shed::Closed:
          continue;
        case Shed::NoneWaiting:
          return;
        case Shed::Failed:
          pauseListeners(now);
          return;
      }
    }
    FD socket(fd);  // closes at the end of this pass unless admitted
    SourcePrefix source = prefixOf(peer);
    // Only the Admitted verdict goes on to create a connection, whose slot closeConnection later
    // gives back. The refusing verdicts just continue, which closes the socket and needs no
    // release.
    switch (admission_.admit(source)) {
      case ConnectionAdmission::Verdict::Admitted:
        break;
      // This verdict differs from AtCap only in the log line; both count as refused.
      case ConnectionAdmission::Verdict::AtCapFirst:
        throttle_.line("connection cap",
                       "connection cap of " + std::to_string(options_.MaxConnections) +
                           " reached: closing new connections at once",
                       now);
        [[fallthrough]];
      case ConnectionAdmission::Verdict::AtCap:
        ++counters_.Refused;
        continue;
      case ConnectionAdmission::Verdict::AtSourceCap:
        ++counters_.RefusedPerSource;
        throttle_.line("connection cap per source",
                       "connection cap per source of " +
                           std::to_string(options_.ConnectionsPerSource) + " reached for " +
                           prefixText(source) + ": closing its new connections at once",
                       now);
        continue;
    }
    int one = 1;
    // Answers are small and sent as soon as they are ready; Nagle's algorithm could hold one back
    // until the client acknowledges the one before.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections_.emplace_back();
    Connection& connection = connections_.back();
    connection.What = Kind::Connection;
    connection.Socket = std::move(socket);
    connection.Source = source;
    connection.PeerIP = sourceAddressOf(peer).IP;
    // A fixed lifetime: requests do not extend it, so no client holds a slot
    // for long, however busy it keeps it.
    connection.Deadline = now + std::chrono::seconds(options_.LifetimeSeconds);
    // Keeps the connection's own position in the list, so that closeConnection can erase it
    // without a search.
    connection.Self = std::prev(connections_.end());
    // Events mirrors what epoll was told, so flush can skip the system call when nothing changes.
    // EPOLLRDHUP also reports a client that has shut down its sending side.
    connection.Events = EPOLLIN | EPOLLRDHUP;
    watch(fd, connection.Events, &connection);
  }
}

// Supplies the shared shedding routine with its four steps: test the spare, give it up, open it
// again, and accept and close one connection. The last step reports 0 or the errno of the failed
// accept. The listener is non-blocking, so an empty queue yields EAGAIN instead of a wait.
Shed Server::shedConnection(Handler& listener) {
  Shed shed = responder::shedConnection(
      {[&] { return spare_.valid(); }, [&] { spare_.reset(); }, [&] { spare_ = openSpare(); },
       [&] {
         int fd = accept4(listener.Socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
         if (fd < 0) return errno;
         ::close(fd);
         return 0;
       }});
  if (shed == Shed::Closed) ++counters_.Refused;
  return shed;
}

void Server::pauseListeners(Clock::time_point now) {
  if (listenersPaused_) return;
  listenersPaused_ = true;
  throttle_.line("accept failed", "no descriptor left: not accepting for a while", now);
  for (auto& handler : handlers_) {
    if (handler->What != Kind::TCPListener) continue;
    // An empty event mask silences the listener but keeps it registered and bound, so clients go
    // on queueing in the backlog. Without the pause, the level-triggered listener would wake the
    // loop at once, over and over.
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the pointer along with the mask, so it has to be given again. run
    // casts it back from void* to Tagged*, hence it must be stored as exactly that type.
    event.data.ptr = static_cast<Tagged*>(handler.get());
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, handler->Socket.get(), &event);
  }
}

void Server::resumeListeners() {
  if (!listenersPaused_) return;
  if (!spare_.valid()) spare_ = openSpare();
  // Without a spare the listeners stay paused, and the next housekeeping pass tries again.
  // Accepting without one would leave nothing to shed a connection with at the next shortage.
  if (!spare_.valid()) return;
  listenersPaused_ = false;
  for (auto& handler : handlers_) {
    if (handler->What != Kind::TCPListener) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = static_cast<Tagged*>(handler.get());
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, handler->Socket.get(), &event);
  }
}

void Server::closeConnection(Connection& connection) {
  // The slot is released first because Source lives in the connection that the erase destroys.
  // After the erase the reference is dangling, so callers must not touch the connection again.
  const bool belowCapAgain = admission_.release(connection.Source);
  // Closing the descriptor removes it from the epoll set.
  connections_.erase(connection.Self);
  if (belowCapAgain)
    throttle_.line("connection cap", "below the connection cap again", Clock::now());
}

// Writes what is pending. False when the connection failed.
bool Server::flush(Connection& connection) {
  while (!connection.Pending.empty()) {
    ssize_t sent = ::send(connection.Socket.get(), connection.Pending.data(),
                          connection.Pending.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      // The socket buffer is full: the rest stays in Pending, and EPOLLOUT, requested below,
      // brings the loop back once there is room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    // send may take only part of the text; what it took is cut from the front and the loop goes on
    // with the rest.
    connection.Pending.erase(0, static_cast<std::size_t>(sent));
  }
  // A closing connection is not read any more: watching it for input would
  // wake the loop at once, again and again.
  std::uint32_t events = (connection.Closing ? 0u : std::uint32_t{EPOLLIN | EPOLLRDHUP}) |
                         (connection.Pending.empty() ? 0u : std::uint32_t{EPOLLOUT});
  if (events != connection.Events) {
    connection.Events = events;
    epoll_event event{};
    event.events = events;
    event.data.ptr = static_cast<Tagged*>(&connection);
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.Socket.get(), &event);
  }
  return true;
}

// Reads at most once per event, then writes, then decides about closing. If more than one buffer
// is waiting, epoll reports the connection again, which lets others be served in between.
void Server::serveConnection(Connection& connection, std::uint32_t events) {
  if (events & EPOLLERR) return closeConnection(connection);
  if (!connection.Closing && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
    std::uint8_t buffer[512];
    ssize_t got = ::recv(connection.Socket.get(), buffer, sizeof buffer, 0);
    if (got == 0) {
      // A client that half-closed after its request still gets its answers.
      connection.Closing = true;
    } else if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return closeConnection(connection);
    } else {
      readRequests(connection, buffer, static_cast<std::size_t>(got));
    }
  }
  if (!flush(connection)) return closeConnection(connection);
  // A closing connection with unsent answers stays open until a later EPOLLOUT event has drained
  // them or its lifetime ends.
  if (connection.Closing && connection.Pending.empty()) closeConnection(connection);
}

// TCP keeps no message boundaries, so Request and Received carry a partial request over to the
// next call. With 22-byte requests, 50 bytes give two requests and leave Received at 6.
void Server::readRequests(Connection& connection, const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    connection.Request[connection.Received++] = bytes[i];
    // Testing after every byte stops garbage early; together with the reset at full size it also
    // keeps Received from running past one request.
    if (!plausiblePrefix(connection.Request, connection.Received)) {
      // The answers owed for the requests before it still go out.
      ++counters_.GarbageTCP;
      connection.Closing = true;
      return;
    }
    static_assert(proto::kArrivalsRequestSize == proto::kRequestSize);
    if (connection.Received < proto::kRequestSize) continue;
    // Reset before parsing, so that the next byte starts a new request. The parsers below read the
    // complete bytes still standing in the buffer.
    connection.Received = 0;
    proto::ClientKey clientKey;
    proto::SessionKey session;
    const bool handshake = proto::ParseRequest(connection.Request, clientKey);
    // The arrivals parser runs only if the handshake parser refused the bytes, so handshake alone
    // tells below which of clientKey and session was filled.
    if (!handshake && !proto::ParseArrivalsRequest(connection.Request, session)) {
      ++counters_.GarbageTCP;
      connection.Closing = true;
      return;
    }
    if (connection.Pending.size() >= kMaxPending) {
      // A client that does not read its answers gets no more of them.
      connection.Closing = true;
      return;
    }
    if (handshake) {
      proto::Response response = answer(clientKey);
      connection.Pending.append(reinterpret_cast<const char*>(response.data()), response.size());
      ++counters_.AnsweredTCP;
    } else {
      proto::ArrivalsAnswer response = arrivalsAnswer(connection, session);
      connection.Pending.append(reinterpret_cast<const char*>(response.data()), response.size());
      ++counters_.ArrivalsAnswered;
    }
  }
}

void Server::serveDatagrams(Handler& socket) {
  // One reading of the clock serves the handshake rate limit for the whole batch; quality probes
  // take their own, because their arrival time goes into the answer.
  Clock::time_point now = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    std::uint8_t buffer[64];
    sockaddr_storage source{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[128];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // Receives the packet information that addListener switched on, the local address the datagram
    // came to. The message is handed on to sendReply for the answer.
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(socket.Socket.get(), &message, MSG_DONTWAIT);
    if (got < 0) return;  // EAGAIN, or an error queued by an earlier answer
    const std::span<const std::uint8_t> datagram(buffer, static_cast<std::size_t>(got));
    proto::ClientKey clientKey;
    proto::QualityProbe probe;
    // A datagram longer than the 64-byte buffer is cut off and flagged MSG_TRUNC. It is refused
    // even if its first bytes would parse, and counted as garbage below.
    if (!(message.msg_flags & MSG_TRUNC) && proto::ParseQualityRequest(datagram, probe)) {
      serveQuality(socket, message, source, probe, Clock::now());
      continue;
    }
    if ((message.msg_flags & MSG_TRUNC) || !proto::ParseRequest(datagram, clientKey)) {
      ++counters_.GarbageUDP;
      continue;
    }
    SourcePrefix prefix = prefixOf(source);
    switch (limiter_.admit(prefix, now)) {
      case PrefixRateLimiter::Verdict::Allowed:
        break;
      // Logged only on this verdict; the plain Dropped one is merely counted, so a flood does not
      // produce a log line per datagram.
      case PrefixRateLimiter::Verdict::DroppedEngaged:
        ++counters_.RateLimited;
        throttle_.line("udp rate limit engaged", "udp rate limit engaged for " + prefixText(prefix),
                       now);
        continue;
      case PrefixRateLimiter::Verdict::Dropped:
        ++counters_.RateLimited;
        continue;
    }

    proto::Response response = answer(clientKey);
    if (sendReply(socket.Socket.get(), message, response)) ++counters_.AnsweredUDP;
  }
}

void Server::serveQuality(Handler& socket, const msghdr& message, const sockaddr_storage& source,
                          const proto::QualityProbe& probe, Clock::time_point received) {
  ++counters_.QualityRequests;
  SourcePrefix prefix = prefixOf(source);
  // Quality probes have a limiter of their own, so they do not use up the handshake allowance of
  // the same prefix. It is asked before sessions_.record, so a dropped probe neither counts as
  // arrived nor opens a session.
  switch (qualityLimiter_.admit(prefix, received)) {
    case PrefixRateLimiter::Verdict::Allowed:
      break;
    case PrefixRateLimiter::Verdict::DroppedEngaged:
      throttle_.line("quality rate limit engaged",
                     "quality rate limit engaged for " + prefixText(prefix), received);
      [[fallthrough]];
    case PrefixRateLimiter::Verdict::Dropped:
      ++counters_.QualityRateLimited;
      return;
  }
  QualitySessions::Outcome counted =
      sessions_.record(probe, sourceAddressOf(source), prefix, received);
  if (counted.What != QualitySessions::Verdict::Counted) {
    ++counters_.QualityRefused;
    return;
  }
  // The echo returns the probe with its arrival time on the responder's own clock and the count
  // that the session reached with it.
  proto::QualityEcho echo{probe, microsecondsOf(received), counted.Count};
  proto::QualityAnswer reply = proto::BuildQualityAnswer(echo, keyBytes());
  if (sendReply(socket.Socket.get(), message, reply)) ++counters_.QualityAnswered;
}

void Server::expireConnections(Clock::time_point now) {
  // Every connection gets the same lifetime and is appended at the back, so the front has the
  // earliest deadline and the first one not yet due ends the search. Lifetimes that varied or
  // could be extended would break this order.
  while (!connections_.empty() && connections_.front().Deadline <= now) {
    ++counters_.LifetimeClosed;
    closeConnection(connections_.front());
  }
}

void Server::housekeeping(Clock::time_point now) {
  // Called after each batch of events, but does its work at most once per second.
  if (now < nextHousekeeping_) return;
  nextHousekeeping_ = now + kHousekeepingEvery;
  throttle_.flush(now);
  resumeListeners();
  std::size_t released = limiter_.prune(now);
  qualityLimiter_.prune(now);
  sessions_.expire(now);
  // evicted() is a running total, so only the difference is reported: at 150 with 120 already
  // logged, the line says 30.
  if (limiter_.evicted() > evictedLogged_) {
    throttle_.line("udp rate limit table full",
                   "udp rate limit table full (" + std::to_string(limiter_.size()) +
                       " prefixes): forgot " + std::to_string(limiter_.evicted() - evictedLogged_) +
                       " least recently seen",
                   now);
    evictedLogged_ = limiter_.evicted();
  }
  if (released > 0)
    throttle_.line("udp rate limit released",
                   "udp rate limit released for " + std::to_string(released) + " prefix" +
                       (released == 1 ? "" : "es") + "; dropped so far " +
                       std::to_string(counters_.RateLimited),
                   now);
}

Error Server::run() {
  std::string ports;
  for (std::uint16_t port : options_.Ports)
    ports += (ports.empty() ? "" : ",") + std::to_string(port);
  std::string addresses;
  for (const std::string& address : options_.BindAddresses)
    addresses += (addresses.empty() ? "" : ",") + address;
  logLine("started: tcp and udp ports " + ports + " on " + addresses + "; udp rate " +
          numberText(options_.UDPRate) + "/s burst " + numberText(options_.UDPBurst) +
          " per prefix; connections live " + std::to_string(options_.LifetimeSeconds) +
          " s; at most " + std::to_string(options_.MaxConnections) + " connections, " +
          std::to_string(options_.ConnectionsPerSource) + " per source prefix; quality rate " +
          numberText(options_.QualityRate) + "/s burst " + numberText(options_.QualityBurst) +
          " per prefix, " + std::to_string(options_.QualitySessions) + " sessions");
  // Every socket is bound: the game ports answer from now on.
  checker::platform::posix::notifySystemd("READY=1");

  Error failure;
  epoll_event events[kBatch];
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextHousekeeping_ - now);
    if (!connections_.empty()) {
      auto expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                        connections_.front().Deadline - now) +
                    std::chrono::milliseconds(1);
      wait = std::min(wait, expiry);
    }
    // A moment already past gives a negative wait, which epoll_wait would take as "forever"; it
    // becomes 0. The upper bound of 1000 ms matches the housekeeping interval.
    int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
    int count = epoll_wait(epoll_.get(), events, kBatch, timeout);
    if (count < 0) {
      // Goes straight back to waiting, since the events array holds nothing valid after a failed
      // call.
      if (errno == EINTR) continue;
      failure = Error::make("epoll_wait: " + errnoText(errno));
      logLine(failure.text());
      break;
    }
    for (int i = 0; i < count; ++i) {
      auto* tag = static_cast<Tagged*>(events[i].data.ptr);
      switch (tag->What) {
        case Kind::Signal: {
          auto* signal = static_cast<Handler*>(tag);
          signalfd_siginfo info{};
          // Anything but one complete record is ignored, and the loop carries on.
          if (::read(signal->Socket.get(), &info, sizeof info) != sizeof info) break;
          if (info.ssi_signo == SIGHUP) {
            reloadKey();
          } else {
            logLine(std::string("stopping on ") +
                    (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            stopping_ = true;
            checker::platform::posix::notifySystemd("STOPPING=1");
          }
          break;
        }
        case Kind::TCPListener:
          acceptConnections(*static_cast<Handler*>(tag));
          break;
        case Kind::UDPSocket:
          serveDatagrams(*static_cast<Handler*>(tag));
          break;
        case Kind::Connection:
          serveConnection(*static_cast<Connection*>(tag), events[i].events);
          break;
      }
      // The rest of the batch is left unserved once a stop was requested.
      if (stopping_) break;
    }
    now = Clock::now();
    // Must wait until the batch is done: events holds raw pointers to connections, and one expired
    // in the middle could still be referred to by a later entry.
    expireConnections(now);
    housekeeping(now);
  }
  // Closes the remaining connections without going through admission_, and answers still pending
  // on them are lost.
  connections_.clear();
  handlers_.clear();
  throttle_.flush(Clock::now(), true);
  logCounters("stopped");
  // Set only when epoll_wait fails; a stop by signal returns it as it was constructed.
  return failure;
}

}  // namespace responder
