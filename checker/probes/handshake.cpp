/*
 * Checks whether a server answers a keyed handshake over TCP or UDP, and how fast. Both checks
 * refuse an unusable target first, then build a request from a fresh client key, send it, and
 * parse the answer with the shared key and that same client key. Each failing step returns its own
 * reason at once. The two timings differ: TCP's includes connecting, UDP's starts after the socket
 * is set up.
 */
#include <chrono>

#include "formats/protocol.h"
#include "platform/crypto.h"
#include "platform/net.h"
#include "probes/probes.h"
#include "target/host_text.h"

namespace checker {

namespace {

using namespace std::chrono_literals;

constexpr Duration kStepTimeout = 5s;
constexpr std::size_t kTCPBuffer = 78;
constexpr std::size_t kUDPBuffer = 256;

ProtoResult failure(const char* reason) {
  return {false, 0, reason};
}

// A request with a fresh client key, kept for checking the response.
struct Handshake {
  protocol::ClientKey Key{};
  protocol::Request Request{};
  // The key must be filled before the request is built from it.
  Handshake() {
    platform::randomBytes(Key);
    Request = protocol::BuildRequest(Key);
  }
};

// Only a real port of a plain host name or address is ever contacted.
bool reachable(const std::string& host, std::int64_t port) {
  // The range check also protects the later cast to 16 bits, which would turn 65616 into port 80.
  return port >= 1 && port <= 65535 && isProbeableHost(host);
}

}  // namespace

ProtoResult checkTCP(const Deadline& deadline, const std::string& host, std::int64_t port,
                     std::span<const std::uint8_t> sharedKey) {
  if (!reachable(host, port)) return failure(kReasonNoConnection);
  Handshake handshake;
  Clock& clock = deadline.clock();
  Deadline connectLimit = deadline.derive(kStepTimeout);
  TimePoint start = clock.now();
  auto connection =
      platform::connectTCP(host, static_cast<std::uint16_t>(port), connectLimit.when());
  if (connection.Err) return failure(kReasonNoConnection);
  // The exchange has its full 5 s even when the target deadline is nearer.
  connection.Value->setDeadline(clock.now() + kStepTimeout);
  if (connection.Value->writeAll(handshake.Request)) return failure(kReasonWriteFailed);

  std::array<std::uint8_t, kTCPBuffer> buffer{};
  std::size_t received = 0;
  // TCP may deliver the response in pieces, so reading goes on behind what has already arrived. A
  // read of zero bytes before kResponseSize is reached counts as no answer. The last read may
  // bring more than kResponseSize, and the parser gets all of it.
  while (received < protocol::kResponseSize) {
    auto got = connection.Value->readSome(std::span(buffer).subspan(received));
    if (got.Err || got.Value == 0) return failure(kReasonNoAnswer);
    received += got.Value;
  }
  TimePoint stop = clock.now();
  auto parsed = protocol::ParseResponse(std::span<const std::uint8_t>(buffer.data(), received),
                                        sharedKey, handshake.Key);
  if (parsed.Err) return failure(kReasonBadAnswer);
  return {true, wholeMs(stop - start), ""};
}

ProtoResult checkUDP(const Deadline& deadline, const std::string& host, std::int64_t port,
                     std::span<const std::uint8_t> sharedKey) {
  if (!reachable(host, port)) return failure(kReasonNoConnection);
  Handshake handshake;
  Clock& clock = deadline.clock();
  // Setting up sends nothing, so it is not bound to the target deadline.
  auto socket =
      platform::connectUDP(host, static_cast<std::uint16_t>(port), clock.now() + kStepTimeout);
  if (socket.Err) return failure(kReasonNoConnection);
  // The wait for the answer, unlike the setup above, is derived from the target deadline.
  socket.Value->setDeadline(deadline.derive(kStepTimeout).when());
  TimePoint start = clock.now();
  if (socket.Value->send(handshake.Request)) return failure(kReasonWriteFailed);
  std::array<std::uint8_t, kUDPBuffer> buffer{};
  // One datagram is the whole answer: nothing is sent again or joined together, so a lost packet
  // ends as no answer and a short one is left to the parser.
  auto got = socket.Value->receive(buffer);
  if (got.Err) return failure(kReasonNoAnswer);
  TimePoint stop = clock.now();
  auto parsed = protocol::ParseResponse(std::span<const std::uint8_t>(buffer.data(), got.Value),
                                        sharedKey, handshake.Key);
  if (parsed.Err) return failure(kReasonBadAnswer);
  return {true, wholeMs(stop - start), ""};
}

}  // namespace checker
