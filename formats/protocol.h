// The probe handshake format shared by the checker and the probe responder,
// and the quality stream's messages in the same framing. No I/O: bytes in,
// bytes out. Integers are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace checker::protocol {

inline constexpr std::size_t kRequestSize = 22;
inline constexpr std::size_t kResponseSize = 62;
inline constexpr std::size_t kClientKeySize = 16;
inline constexpr std::size_t kResponderBlockSize = 16;
inline constexpr std::size_t kAuthenticatedSize = 46;  // response bytes covered by the HMAC
inline constexpr std::size_t kAuthenticatorSize = 16;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kOpRequest = 1;
inline constexpr std::uint8_t kOpResponse = 2;

using ClientKey = std::array<std::uint8_t, kClientKeySize>;
using Request = std::array<std::uint8_t, kRequestSize>;
using Response = std::array<std::uint8_t, kResponseSize>;
using ResponderBlock = std::array<std::uint8_t, kResponderBlockSize>;

// "QPRB", version 1, opcode 1, the client key.
Request BuildRequest(const ClientKey& clientKey);

struct ResponderData {
  ResponderBlock Block{};
  std::uint64_t Number = 0;
};

// Validates a response of any received length against the request's client
// key and the shared key. On failure the data is zero and Err carries one of
// "response too short", "bad QPRB magic", "bad version", "bad opcode",
// "client key mismatch", "bad HMAC" (tested in that order).
Result<ResponderData> ParseResponse(std::span<const std::uint8_t> response,
                                    std::span<const std::uint8_t> sharedKey,
                                    const ClientKey& clientKey);

// The responder's side: is request a well-formed 22-byte request? If so, its
// client key is stored in clientKey.
bool ParseRequest(std::span<const std::uint8_t> request, ClientKey& clientKey);

// The responder's side: the 62-byte response to clientKey, authenticated
// with sharedKey.
Response BuildResponse(const ClientKey& clientKey, const ResponderBlock& block,
                       std::uint64_t number, std::span<const std::uint8_t> sharedKey);

// The quality stream. A request (opcode 3, 62 bytes, UDP) carries the
// stream's random session key, its sequence number and the checker's send
// time, zero-padded so that the answer is never larger than the request. The
// answer (opcode 4, 62 bytes) echoes them and adds the responder's receive
// time, how many requests of the session it has received so far, and the
// first 16 bytes of HMAC-SHA256 over bytes 0..45 under the shared key:
//   request  "QPRB" 01 03 | session key 16 | sequence 4 | sent us 8 | zeros 28
//   answer   "QPRB" 01 04 | session key 16 | sequence 4 | sent us 8 |
//            received us 8 | received count 4 | HMAC 16
// After the stream the checker asks over TCP which sequence numbers arrived
// (opcode 5, 22 bytes: "QPRB" 01 05 | session key 16); the answer (opcode 6)
// is "QPRB" 01 06 | session key 16 | requests received 4 | bitmap 384
// (bit s of byte s/8, most significant first: sequence s arrived) | HMAC 16
// over everything before it. Sequence numbers run below kMaxQualityProbes.
inline constexpr std::uint8_t kOpQualityRequest = 3;
inline constexpr std::uint8_t kOpQualityAnswer = 4;
inline constexpr std::uint8_t kOpArrivalsRequest = 5;
inline constexpr std::uint8_t kOpArrivalsAnswer = 6;
inline constexpr std::size_t kSessionKeySize = 16;
inline constexpr std::size_t kQualityRequestSize = 62;
inline constexpr std::size_t kQualityAnswerSize = 62;
inline constexpr std::size_t kQualityAuthenticatedSize = 46;
inline constexpr std::size_t kArrivalsRequestSize = 22;
inline constexpr std::uint32_t kMaxQualityProbes = 3072;
inline constexpr std::size_t kArrivalsBitmapSize = kMaxQualityProbes / 8;
inline constexpr std::size_t kArrivalsAnswerSize = 26 + kArrivalsBitmapSize + kAuthenticatorSize;
static_assert(kQualityAnswerSize <= kQualityRequestSize, "an answer never amplifies");

using SessionKey = std::array<std::uint8_t, kSessionKeySize>;
using QualityRequest = std::array<std::uint8_t, kQualityRequestSize>;
using QualityAnswer = std::array<std::uint8_t, kQualityAnswerSize>;
using ArrivalsRequest = std::array<std::uint8_t, kArrivalsRequestSize>;
using ArrivalsAnswer = std::array<std::uint8_t, kArrivalsAnswerSize>;

struct QualityProbe {
  SessionKey Session{};
  std::uint32_t Sequence = 0;
  std::uint64_t SentUs = 0;  // the checker's clock
  bool operator==(const QualityProbe&) const = default;
};

struct QualityEcho {
  QualityProbe Probe;
  std::uint64_t ReceivedUs = 0;     // the responder's clock
  std::uint32_t ReceivedCount = 0;  // the session's requests so far, this one included
  bool operator==(const QualityEcho&) const = default;
};

// Which sequence numbers of a session reached the responder.
struct Arrivals {
  std::uint32_t Received = 0;  // requests received, repeats included
  std::array<std::uint8_t, kArrivalsBitmapSize> Bitmap{};
  bool arrived(std::uint32_t sequence) const {
    return sequence < kMaxQualityProbes && (Bitmap[sequence / 8] & (0x80u >> (sequence % 8))) != 0;
  }
  void mark(std::uint32_t sequence) {
    if (sequence < kMaxQualityProbes)
      Bitmap[sequence / 8] |= static_cast<std::uint8_t>(0x80u >> (sequence % 8));
  }
  bool operator==(const Arrivals&) const = default;
};

QualityRequest BuildQualityRequest(const QualityProbe& probe);

// The responder's side: a request of exactly 62 bytes with zero padding and
// a sequence number below kMaxQualityProbes.
bool ParseQualityRequest(std::span<const std::uint8_t> request, QualityProbe& probe);

QualityAnswer BuildQualityAnswer(const QualityEcho& echo, std::span<const std::uint8_t> sharedKey);

// Validates an answer of any received length against the session key and
// the shared key; failures as ParseResponse's, "session key mismatch" for
// the client key's.
Result<QualityEcho> ParseQualityAnswer(std::span<const std::uint8_t> answer,
                                       std::span<const std::uint8_t> sharedKey,
                                       const SessionKey& session);

ArrivalsRequest BuildArrivalsRequest(const SessionKey& session);

// The responder's side: a well-formed 22-byte arrivals request.
bool ParseArrivalsRequest(std::span<const std::uint8_t> request, SessionKey& session);

ArrivalsAnswer BuildArrivalsAnswer(const SessionKey& session, const Arrivals& arrivals,
                                   std::span<const std::uint8_t> sharedKey);

Result<Arrivals> ParseArrivalsAnswer(std::span<const std::uint8_t> answer,
                                     std::span<const std::uint8_t> sharedKey,
                                     const SessionKey& session);

// Which message a datagram or TCP request of the framing is, by its opcode
// (0 when it is not of the framing at all).
std::uint8_t OpcodeOf(std::span<const std::uint8_t> message);

}  // namespace checker::protocol
