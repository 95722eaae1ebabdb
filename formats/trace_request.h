// The responder's management request and its answer, shared by the
// responder and the report service that asks it. One line of text,
// authenticated with the management key:
//   QTRACE1 <unix seconds> <nonce: 32 hex digits> <IPv4 target> <max hops 1-30>
//           <probes per hop 1-5> <HMAC-SHA256 of everything before it, 64 hex digits>
// The answer is either "REFUSED <reason>\n", or the trace as one line of
// JSON and a line with the HMAC of the request's nonce, a line break and
// that JSON: an answer cannot be moved to another request or made up.
// No I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace checker::protocol {

inline constexpr std::string_view kTraceRequestWord = "QTRACE1";
inline constexpr std::size_t kMaxTraceRequestLine = 256;
inline constexpr std::size_t kMaxTraceAnswer = 16384;  // the JSON line at most
inline constexpr int kMaxTraceHops = 30;
inline constexpr int kMaxTraceProbes = 5;

struct TraceRequest {
  std::int64_t Timestamp = 0;  // Unix seconds, as the sender's clock had it
  std::string Nonce;           // 32 lower-case hex digits
  std::uint32_t Target = 0;    // IPv4, host byte order
  int MaxHops = 0;
  int Probes = 0;
};

// Reads one request line (without its line break). Only its form is
// checked here; the MAC (returned with the part it covers) says whether it
// may be believed.
bool parseTraceRequest(std::string_view line, TraceRequest& out, std::string_view& signedPart,
                       std::string_view& mac);

// The HMAC-SHA256 of text under key, in lower-case hex.
std::string macHex(std::string_view key, std::string_view text);

// Whether mac (hex) is the MAC of text under key; compares in constant time.
bool macHolds(std::string_view key, std::string_view text, std::string_view mac);

// The line a client sends (without its line break).
std::string traceRequestLine(std::string_view key, const TraceRequest& request);

// The answer a responder writes for request: the JSON line and its MAC line.
std::string traceAnswer(std::string_view key, const TraceRequest& request, std::string_view json);

// Reads a complete answer to request: the JSON when its MAC holds; an error
// "refused: REASON" for a refusal, or one saying the answer is not genuine.
Result<std::string> readTraceAnswer(std::string_view key, const TraceRequest& request,
                                    std::string_view answer);

}  // namespace checker::protocol
