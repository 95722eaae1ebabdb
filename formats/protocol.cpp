/*
 * Builds and parses the fixed-layout binary messages of three exchanges: request and response,
 * quality probe and echo, arrivals query and report. Each message opens with magic, version,
 * opcode and a client or session key at offset 6, and its payload starts at offset 22 with
 * integers in big-endian order. Requests are unsigned and must have their exact size, while
 * answers end in a truncated HMAC-SHA256 made with the shared key. Builders sign last, and parsers
 * hand out payload only after every check has passed. The functions share no state, but each
 * builder and its parser must agree on offsets.
 */
#include "formats/protocol.h"

#include <algorithm>

#include "platform/crypto.h"

namespace checker::protocol {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'P', 'R', 'B'};

// Fills bytes 0 to 5 without a size check, so out must hold at least six bytes.
void putHeader(std::span<std::uint8_t> out, std::uint8_t opcode) {
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = kVersion;
  out[5] = opcode;
}

// Writes sizeof(T) bytes, highest first: a 32-bit 0x01020304 becomes 01 02 03 04. T is deduced
// from the argument, so changing the type of a message field changes the wire layout, and the
// getBig call that reads it must change too.
template <typename T>
void putBig(std::span<std::uint8_t> out, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

// Reverse of putBig: the bytes 01 02 read as a 16-bit value give 0x0102, that is 258. The caller
// must have checked that at + sizeof(T) bytes are there.
template <typename T>
T getBig(std::span<const std::uint8_t> in, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[at + i]);
  return value;
}

// Constant time: every byte pair is examined and the decision made once.
bool authentic(std::span<const std::uint8_t> message, std::size_t covered,
               std::span<const std::uint8_t> sharedKey) {
  // Only the first kAuthenticatorSize bytes of the digest travel, directly after the covered
  // bytes, so message must hold covered + kAuthenticatorSize bytes.
  platform::SHA256Digest mac = platform::hmacSHA256(sharedKey, message.subspan(0, covered));
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < kAuthenticatorSize; ++i)
    difference |= static_cast<std::uint8_t>(mac[i] ^ message[covered + i]);
  return difference == 0;
}

// Must run after every covered byte is in place, since a later change to one of them would make
// authentic fail at the receiver.
void sign(std::span<std::uint8_t> message, std::size_t covered,
          std::span<const std::uint8_t> sharedKey) {
  platform::SHA256Digest mac = platform::hmacSHA256(sharedKey, message.subspan(0, covered));
  std::copy_n(mac.begin(), kAuthenticatorSize, message.begin() + covered);
}

// The checks every answer shares, in ParseResponse's order; the text of the
// first one failed, or nullptr.
const char* answerFault(std::span<const std::uint8_t> answer, std::size_t size, std::uint8_t opcode,
                        const SessionKey& session, std::span<const std::uint8_t> sharedKey) {
  // Comes first because all later checks read at fixed offsets. A longer answer passes, and its
  // bytes beyond size are neither authenticated nor read.
  if (answer.size() < size) return "response too short";
  if (!std::equal(std::begin(kMagic), std::end(kMagic), answer.begin())) return "bad QPRB magic";
  if (answer[4] != kVersion) return "bad version";
  if (answer[5] != opcode) return "bad opcode";
  // Ties the answer to the asking session, so an answer correctly signed for another session is
  // still refused.
  if (!std::equal(session.begin(), session.end(), answer.begin() + 6))
    return "session key mismatch";
  if (!authentic(answer, size - kAuthenticatorSize, sharedKey)) return "bad HMAC";
  return nullptr;
}

// Magic and version are covered through OpcodeOf, which gives 0 when either is wrong and so cannot
// equal a nonzero opcode.
bool hasHeader(std::span<const std::uint8_t> message, std::uint8_t opcode) {
  return message.size() >= 6 && OpcodeOf(message) == opcode;
}

}  // namespace

Request BuildRequest(const ClientKey& clientKey) {
  Request request{};
  std::copy(std::begin(kMagic), std::end(kMagic), request.begin());
  request[4] = kVersion;
  request[5] = kOpRequest;
  std::copy(clientKey.begin(), clientKey.end(), request.begin() + 6);
  return request;
}

Result<ResponderData> ParseResponse(std::span<const std::uint8_t> response,
                                    std::span<const std::uint8_t> sharedKey,
                                    const ClientKey& clientKey) {
  auto fail = [](const char* text) { return Result<ResponderData>{{}, Error::make(text)}; };
  // This length check guards every fixed offset read below.
  if (response.size() < kResponseSize) return fail("response too short");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), response.begin()))
    return fail("bad QPRB magic");
  if (response[4] != kVersion) return fail("bad version");
  if (response[5] != kOpResponse) return fail("bad opcode");
  if (!std::equal(clientKey.begin(), clientKey.end(), response.begin() + 6))
    return fail("client key mismatch");

  // The HMAC covers everything before the authenticator, including the echoed client key, so a
  // block or number cannot be moved into the response to another request.
  platform::SHA256Digest mac =
      platform::hmacSHA256(sharedKey, response.subspan(0, kAuthenticatedSize));
  // Constant time: every byte pair is examined and the decision made once.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < kAuthenticatorSize; ++i)
    difference |= static_cast<std::uint8_t>(mac[i] ^ response[kAuthenticatedSize + i]);
  if (difference != 0) return fail("bad HMAC");

  ResponderData data;
  std::copy_n(response.begin() + 22, kResponderBlockSize, data.Block.begin());
  // Big-endian: if the last two of the eight bytes are 01 02 and the others zero, Number becomes
  // 258.
  for (std::size_t i = 0; i < 8; ++i) data.Number = (data.Number << 8) | response[38 + i];
  return {data, Error::none()};
}

// clientKey is written only when the request is accepted; after false it keeps its old value.
bool ParseRequest(std::span<const std::uint8_t> request, ClientKey& clientKey) {
  if (request.size() != kRequestSize) return false;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), request.begin())) return false;
  if (request[4] != kVersion || request[5] != kOpRequest) return false;
  std::copy_n(request.begin() + 6, kClientKeySize, clientKey.begin());
  return true;
}

Response BuildResponse(const ClientKey& clientKey, const ResponderBlock& block,
                       std::uint64_t number, std::span<const std::uint8_t> sharedKey) {
  Response response{};
  std::copy(std::begin(kMagic), std::end(kMagic), response.begin());
  response[4] = kVersion;
  response[5] = kOpResponse;
  std::copy(clientKey.begin(), clientKey.end(), response.begin() + 6);
  std::copy(block.begin(), block.end(), response.begin() + 22);
  for (std::size_t i = 0; i < 8; ++i)
    response[38 + i] = static_cast<std::uint8_t>(number >> (8 * (7 - i)));
  // Computed once header, key, block and number are all written, over the same kAuthenticatedSize
  // bytes that ParseResponse checks.
  platform::SHA256Digest mac = platform::hmacSHA256(
      sharedKey, std::span<const std::uint8_t>(response.data(), kAuthenticatedSize));
  std::copy_n(mac.begin(), kAuthenticatorSize, response.begin() + kAuthenticatedSize);
  return response;
}

// Value-initialisation zeroes the bytes from offset 34 on, which ParseQualityRequest insists on.
QualityRequest BuildQualityRequest(const QualityProbe& probe) {
  QualityRequest request{};
  putHeader(request, kOpQualityRequest);
  std::copy(probe.Session.begin(), probe.Session.end(), request.begin() + 6);
  putBig(request, 22, probe.Sequence);
  putBig(request, 26, probe.SentUs);
  return request;
}

bool ParseQualityRequest(std::span<const std::uint8_t> request, QualityProbe& probe) {
  if (request.size() != kQualityRequestSize || !hasHeader(request, kOpQualityRequest)) return false;
  // Padding must be zeros, so the bytes can carry meaning in a later version.
  if (std::any_of(request.begin() + 34, request.end(), [](std::uint8_t b) { return b != 0; }))
    return false;
  // Fields are gathered in a local, so probe stays untouched when the sequence check below refuses
  // the request.
  QualityProbe read;
  std::copy_n(request.begin() + 6, kSessionKeySize, read.Session.begin());
  read.Sequence = getBig<std::uint32_t>(request, 22);
  read.SentUs = getBig<std::uint64_t>(request, 26);
  // Valid sequence numbers run from 0 to kMaxQualityProbes - 1.
  if (read.Sequence >= kMaxQualityProbes) return false;
  probe = read;
  return true;
}

// Session, sequence and send time go back at the offsets they had in the request, followed by the
// receive time at 34 and the count at 42.
QualityAnswer BuildQualityAnswer(const QualityEcho& echo, std::span<const std::uint8_t> sharedKey) {
  QualityAnswer answer{};
  putHeader(answer, kOpQualityAnswer);
  std::copy(echo.Probe.Session.begin(), echo.Probe.Session.end(), answer.begin() + 6);
  putBig(answer, 22, echo.Probe.Sequence);
  putBig(answer, 26, echo.Probe.SentUs);
  putBig(answer, 34, echo.ReceivedUs);
  putBig(answer, 42, echo.ReceivedCount);
  // The parser takes the covered length as kQualityAnswerSize - kAuthenticatorSize, so
  // kQualityAuthenticatedSize must equal that or no answer verifies.
  sign(answer, kQualityAuthenticatedSize, sharedKey);
  return answer;
}

Result<QualityEcho> ParseQualityAnswer(std::span<const std::uint8_t> answer,
                                       std::span<const std::uint8_t> sharedKey,
                                       const SessionKey& session) {
  if (const char* fault =
          answerFault(answer, kQualityAnswerSize, kOpQualityAnswer, session, sharedKey))
    return {{}, Error::make(fault)};
  QualityEcho echo;
  // Taken from the argument, as answerFault has already found the same bytes in the answer.
  echo.Probe.Session = session;
  echo.Probe.Sequence = getBig<std::uint32_t>(answer, 22);
  echo.Probe.SentUs = getBig<std::uint64_t>(answer, 26);
  echo.ReceivedUs = getBig<std::uint64_t>(answer, 34);
  echo.ReceivedCount = getBig<std::uint32_t>(answer, 42);
  return {echo, Error::none()};
}

ArrivalsRequest BuildArrivalsRequest(const SessionKey& session) {
  ArrivalsRequest request{};
  putHeader(request, kOpArrivalsRequest);
  std::copy(session.begin(), session.end(), request.begin() + 6);
  return request;
}

// Checks form only, as the request carries no authenticator; session is set only on success.
bool ParseArrivalsRequest(std::span<const std::uint8_t> request, SessionKey& session) {
  if (request.size() != kArrivalsRequestSize || !hasHeader(request, kOpArrivalsRequest))
    return false;
  std::copy_n(request.begin() + 6, kSessionKeySize, session.begin());
  return true;
}

ArrivalsAnswer BuildArrivalsAnswer(const SessionKey& session, const Arrivals& arrivals,
                                   std::span<const std::uint8_t> sharedKey) {
  ArrivalsAnswer answer{};
  putHeader(answer, kOpArrivalsAnswer);
  std::copy(session.begin(), session.end(), answer.begin() + 6);
  putBig(answer, 22, arrivals.Received);
  // The bitmap follows the four-byte count directly and is copied byte for byte, so its bit order
  // is left to the code that fills and reads it.
  std::copy(arrivals.Bitmap.begin(), arrivals.Bitmap.end(), answer.begin() + 26);
  sign(answer, kArrivalsAnswerSize - kAuthenticatorSize, sharedKey);
  return answer;
}

Result<Arrivals> ParseArrivalsAnswer(std::span<const std::uint8_t> answer,
                                     std::span<const std::uint8_t> sharedKey,
                                     const SessionKey& session) {
  // On a fault the caller gets an empty Arrivals with the error text, never partly read fields.
  if (const char* fault =
          answerFault(answer, kArrivalsAnswerSize, kOpArrivalsAnswer, session, sharedKey))
    return {{}, Error::make(fault)};
  Arrivals arrivals;
  arrivals.Received = getBig<std::uint32_t>(answer, 22);
  std::copy_n(answer.begin() + 26, kArrivalsBitmapSize, arrivals.Bitmap.begin());
  return {arrivals, Error::none()};
}

// Looks at the first six bytes only, which is enough to choose a parser; size, key and HMAC remain
// for that parser to check. 0 stands for a message that is too short or has another magic or
// version.
std::uint8_t OpcodeOf(std::span<const std::uint8_t> message) {
  if (message.size() < 6 || !std::equal(std::begin(kMagic), std::end(kMagic), message.begin()) ||
      message[4] != kVersion)
    return 0;
  return message[5];
}

}  // namespace checker::protocol
