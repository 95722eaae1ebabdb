// The ICMP echo probe: message codec, the exchange on an endpoint, and the
// fallback to the system ping command.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "formats/records.h"
#include "platform/icmp.h"
#include "target/deadline.h"

namespace checker {

inline constexpr std::uint8_t kICMPEchoReply = 0;
inline constexpr std::uint8_t kICMPEchoRequest = 8;
inline constexpr std::size_t kEchoRequestSize = 15;

// Internet checksum (RFC 1071); an odd last byte counts as followed by zero.
std::uint16_t internetChecksum(std::span<const std::uint8_t> data);

// The 15-byte echo request: type 8, code 0, checksum, identifier, sequence
// number 1, payload "quorvel".
std::array<std::uint8_t, kEchoRequestSize> encodeEchoRequest(std::uint16_t identifier);

struct ICMPMessage {
  std::uint8_t Type = 0;
  std::uint8_t Code = 0;
  // Set for echo requests and replies whose body holds identifier and
  // sequence number.
  bool Echo = false;
  std::uint16_t Identifier = 0;
  std::uint16_t Sequence = 0;
  std::vector<std::uint8_t> Data;
};

// Decodes an ICMPv4 message (without IP header); nullopt when it is shorter
// than an ICMP header. The checksum is not verified.
std::optional<ICMPMessage> decodeICMP(std::span<const std::uint8_t> message);

// An opened endpoint and its kind.
struct ICMPConn {
  std::unique_ptr<platform::ICMPEndpoint> Endpoint;
  bool Datagram = false;
};
using ICMPOpener = std::function<Result<ICMPConn>()>;

// The datagram endpoint, else the raw one, else the raw one's error.
Result<ICMPConn> openICMPConn();

// One echo exchange on endpoint with address: claims a fresh random
// identifier, sends one request, and reads until an echo reply with that
// identifier arrives (anything else is skipped) or the exchange deadline
// (5 s, cut to deadline) passes. Returns whole milliseconds.
Result<std::int64_t> echoExchange(platform::ICMPEndpoint& endpoint,
                                  const platform::IPv4Address& address, const Deadline& deadline);

// Resolves host (bounded by the exchange's 5 s), opens an endpoint with open
// and makes the exchange; without an endpoint, runs the system ping command
// for host instead.
Result<std::int64_t> pingICMP(const Deadline& deadline, const std::string& host,
                              const ICMPOpener& open = openICMPConn);

// pingICMP as a check result: "таймаут" when it failed after deadline ended,
// "нет ответа" for any other failure.
ProtoResult checkICMP(const Deadline& deadline, const std::string& host,
                      const ICMPOpener& open = openICMPConn);

// Runs the system ping command for one echo to host, killed when deadline
// ends. Success needs exit status 0 and a reply line (one holding "TTL=" in
// any letter case); the time then comes from parsePingRTT with the running
// time as fallback. Any failure: the error "ping failed".
Result<std::int64_t> pingViaCMD(const Deadline& deadline, const std::string& host);

// The time of the first "[Tt]ime[<=](\d+)ms" in output, or fallback when
// there is none or it does not fit 64 bits.
std::int64_t parsePingRTT(std::string_view output, std::int64_t fallback);

}  // namespace checker
