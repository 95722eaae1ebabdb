/*
 * Measures one ICMP echo round trip and reports it as a check result. checkICMP calls pingICMP,
 * which validates and resolves the host, then either runs echoExchange on the opened endpoint or
 * hands the host to pingViaCMD. echoExchange claims an identifier before it sends, because that
 * number is what ties a reply to this request. Errors travel up as Result values until checkICMP
 * turns them into a reason.
 */
#include "probes/icmp.h"

#include <chrono>

#include "platform/crypto.h"
#include "probes/probes.h"
#include "target/host_text.h"

namespace checker {

namespace {

using namespace std::chrono_literals;

constexpr Duration kExchangeTimeout = 5s;
constexpr std::size_t kReceiveBuffer = 1500;
constexpr std::uint8_t kPayload[] = {'q', 'u', 'o', 'r', 'v', 'e', 'l'};
// Draws of a fresh identifier before giving up when all are taken.
constexpr int kIdentifierDraws = 16;

}  // namespace

// Sums big-endian 16-bit words, adds the carries back in and inverts the result. For FF FF 00 02
// the sum is 0x10001, which folds to 0x0002 and gives 0xFFFD.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    std::uint32_t high = data[i];
    std::uint32_t low = i + 1 < data.size() ? data[i + 1] : 0;
    sum += (high << 8) | low;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::array<std::uint8_t, kEchoRequestSize> encodeEchoRequest(std::uint16_t identifier) {
  std::array<std::uint8_t, kEchoRequestSize> m{};
  m[0] = kICMPEchoRequest;
  m[1] = 0;
  m[4] = static_cast<std::uint8_t>(identifier >> 8);
  m[5] = static_cast<std::uint8_t>(identifier & 0xFF);
  m[6] = 0;
  m[7] = 1;
  std::copy(std::begin(kPayload), std::end(kPayload), m.begin() + 8);
  // Must come after the other fields are filled and while bytes 2 and 3 are still zero, since the
  // sum covers the whole message.
  std::uint16_t checksum = internetChecksum(m);
  m[2] = static_cast<std::uint8_t>(checksum >> 8);
  m[3] = static_cast<std::uint8_t>(checksum & 0xFF);
  return m;
}

std::optional<ICMPMessage> decodeICMP(std::span<const std::uint8_t> message) {
  if (message.size() < 4) return std::nullopt;
  ICMPMessage decoded;
  decoded.Type = message[0];
  decoded.Code = message[1];
  bool echoType = decoded.Type == kICMPEchoReply || decoded.Type == kICMPEchoRequest;
  // An echo message of 4 to 7 bytes still decodes, but with Echo false, so echoExchange skips it.
  if (echoType && message.size() >= 8) {
    decoded.Echo = true;
    decoded.Identifier = static_cast<std::uint16_t>((message[4] << 8) | message[5]);
    decoded.Sequence = static_cast<std::uint16_t>((message[6] << 8) | message[7]);
    decoded.Data.assign(message.begin() + 8, message.end());
  }
  return decoded;
}

Result<ICMPConn> openICMPConn() {
  auto datagram = platform::openICMPDatagram();
  if (!datagram.Err) return {{std::move(datagram.Value), true}, Error::none()};
  auto raw = platform::openICMPRaw();
  if (!raw.Err) return {{std::move(raw.Value), false}, Error::none()};
  return {{}, raw.Err};
}

Result<std::int64_t> echoExchange(platform::ICMPEndpoint& endpoint,
                                  const platform::IPv4Address& address, const Deadline& deadline) {
  Clock& clock = deadline.clock();
  Deadline exchange = deadline.derive(kExchangeTimeout);
  endpoint.setDeadline(exchange.when());

  std::uint16_t identifier = 0;
  bool claimed = false;
  for (int draw = 0; draw < kIdentifierDraws && !claimed; ++draw) {
    std::uint8_t bytes[2];
    platform::randomBytes(bytes);
    identifier = static_cast<std::uint16_t>(bytes[0] * 256 + bytes[1]);
    // Taken leads to another draw, while Failed ends the exchange at once. The break statements
    // leave only the switch; claimed is what stops the loop.
    switch (endpoint.claimIdentifier(identifier)) {
      case platform::ICMPEndpoint::Claim::Done:
        claimed = true;
        break;
      case platform::ICMPEndpoint::Claim::Taken:
        break;
      case platform::ICMPEndpoint::Claim::Failed:
        return {0, Error::make("cannot claim an identifier")};
    }
  }
  if (!claimed) return {0, Error::make("no free identifier")};

  auto request = encodeEchoRequest(identifier);
  TimePoint start = clock.now();
  if (Error e = endpoint.send(request, address)) return {0, e};

  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  // Skipped messages do not extend the wait: the deadline was set once on the endpoint, and a
  // receive error is the only way out without a matching reply.
  for (;;) {
    platform::IPv4Address from;
    auto received = endpoint.receive(buffer, from);
    if (received.Err) return {0, received.Err};
    auto message = decodeICMP(std::span<const std::uint8_t>(buffer.data(), received.Value));
    if (!message || message->Type != kICMPEchoReply || !message->Echo) continue;
    if (message->Identifier != identifier) continue;
    return {wholeMs(clock.now() - start), Error::none()};
  }
}

Result<std::int64_t> pingICMP(const Deadline& deadline, const std::string& host,
                              const ICMPOpener& open) {
  if (!isProbeableHost(host)) return {0, Error::make("not a host name or address")};
  auto addresses = platform::resolveIPv4(host, deadline.derive(kExchangeTimeout).when());
  if (addresses.Err) return {0, addresses.Err};
  auto conn = open();
  // The command gets the host text and not the resolved address. A name that does not resolve has
  // already returned above, so it never starts the command.
  if (conn.Err || !conn.Value.Endpoint) return pingViaCMD(deadline, host);
  return echoExchange(*conn.Value.Endpoint, addresses.Value.front(), deadline);
}

ProtoResult checkICMP(const Deadline& deadline, const std::string& host, const ICMPOpener& open) {
  auto ms = pingICMP(deadline, host, open);
  if (!ms.Err) return {true, ms.Value, ""};
  // An exchange that uses up its own 5 s while the target deadline is still open counts as no
  // answer, not as a timeout.
  return {false, 0, deadline.ended() ? kReasonTimeout : kReasonNoAnswer};
}

}  // namespace checker
