// The responder's event loop: TCP and UDP sockets on every port, one thread,
// epoll. Answers each valid request with the authenticated response and
// ignores anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "base/error.h"
#include "formats/protocol.h"
#include "log_throttle.h"
#include "options.h"
#include "platform/posix/fd.h"
#include "quality_sessions.h"
#include "rate_limit.h"
#include "source_prefix.h"

namespace responder {

using checker::platform::posix::FD;

struct Counters {
  std::uint64_t AnsweredTCP = 0;
  std::uint64_t AnsweredUDP = 0;
  std::uint64_t GarbageTCP = 0;  // connections closed for a malformed request
  std::uint64_t GarbageUDP = 0;  // datagrams that were not a request
  std::uint64_t RateLimited = 0;
  std::uint64_t Refused = 0;           // connections closed at once because of the cap
  std::uint64_t RefusedPerSource = 0;  // the same because of the cap per source prefix
  std::uint64_t LifetimeClosed = 0;
  std::uint64_t QualityRequests = 0;  // well-formed quality requests received
  std::uint64_t QualityAnswered = 0;
  std::uint64_t QualityRateLimited = 0;  // dropped by the quality rate limit
  std::uint64_t QualityRefused = 0;      // another source's key, a full prefix, a spent session
  std::uint64_t ArrivalsAnswered = 0;    // arrivals questions answered over TCP
};

class Server {
 public:
  // Opens and binds every socket and the signal descriptor; SIGTERM and
  // SIGINT are blocked from here on and delivered to the loop. A failure to
  // bind is logged and returned.
  // SIGHUP calls reloadKey (when given) and serves the key it returns from
  // then on; on an error the key in use stays and the error is logged.
  using KeyReader = std::function<checker::Result<std::string>()>;
  static checker::Result<std::unique_ptr<Server>> open(const Options& options, std::string key,
                                                       KeyReader reloadKey = {});
  ~Server();

  // Serves until SIGTERM or SIGINT; closes everything before returning. An
  // error when the loop itself failed: the process must then exit non-zero
  // so that its supervisor restarts it.
  checker::Error run();

  const Counters& counters() const { return counters_; }

 private:
  enum class Kind { TCPListener, UDPSocket, Connection, Signal };
  // What epoll hands back: the kind tells which derived record it is.
  struct Tagged {
    Kind What;
  };
  struct Handler : Tagged {
    FD Socket;
    std::string Label;  // "tcp 0.0.0.0:27015"
  };
  struct Connection : Tagged {
    FD Socket;
    std::uint8_t Request[checker::protocol::kRequestSize] = {};
    std::size_t Received = 0;
    std::string Pending;  // answer bytes not yet written
    SourcePrefix Source;
    std::array<std::uint8_t, 16> PeerIP{};  // as SourceAddress holds it
    Clock::time_point Deadline;             // the end of its lifetime
    std::list<Connection>::iterator Self;
    std::uint32_t Events = 0;  // what epoll watches for now
    bool Closing = false;      // reads no more; closes once Pending is written
  };

  Server(const Options& options, std::string key, KeyReader reloadKey);
  void reloadKey();
  checker::Error bindAll();
  checker::Error addListener(Kind kind, const std::string& address, std::uint16_t port);
  // Raises the descriptor limit for the connection cap, or lowers the cap to
  // what the limit allows.
  checker::Error fitDescriptorLimit();
  void watch(int fd, std::uint32_t events, Tagged* tag);

  void acceptConnections(Handler& listener);
  // Out of descriptors: one waiting connection closed with the spare's room.
  Shed shedConnection(Handler& listener);
  // When not even that works, the listeners rest until housekeeping.
  void pauseListeners(Clock::time_point now);
  void resumeListeners();
  void serveConnection(Connection& connection, std::uint32_t events);
  // Answers each complete request in bytes; stops at the first byte that
  // cannot belong to one and marks the connection closing.
  void readRequests(Connection& connection, const std::uint8_t* bytes, std::size_t count);
  void closeConnection(Connection& connection);
  bool flush(Connection& connection);
  void serveDatagrams(Handler& socket);
  // One well-formed quality request from source, received at received.
  void serveQuality(Handler& socket, const msghdr& message, const sockaddr_storage& source,
                    const checker::protocol::QualityProbe& probe, Clock::time_point received);
  // The answer to an arrivals question on connection: the session's
  // arrivals when it was opened from the connection's address, else none.
  checker::protocol::ArrivalsAnswer arrivalsAnswer(const Connection& connection,
                                                   const checker::protocol::SessionKey& session);
  std::span<const std::uint8_t> keyBytes() const;
  void expireConnections(Clock::time_point now);
  void housekeeping(Clock::time_point now);
  void logCounters(const char* prefix);
  checker::protocol::Response answer(const checker::protocol::ClientKey& clientKey);

  Options options_;
  std::string key_;
  KeyReader reloadKey_;
  checker::protocol::ResponderBlock block_{};
  std::uint64_t number_ = 0;
  FD epoll_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::list<Connection> connections_;  // in order of their deadlines, earliest first
  ConnectionAdmission admission_;
  PrefixRateLimiter limiter_;
  PrefixRateLimiter qualityLimiter_;
  QualitySessions sessions_;
  LogThrottle throttle_;
  Counters counters_;
  FD spare_;  // held open for shedConnection
  bool listenersPaused_ = false;
  bool stopping_ = false;
  std::uint64_t evictedLogged_ = 0;  // evictions the log has told of
  Clock::time_point nextHousekeeping_{};
};

}  // namespace responder
