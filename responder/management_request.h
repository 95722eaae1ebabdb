// The management listener's one request: trace from this host to a target.
// One line of text, authenticated with the management key:
//   QTRACE1 <unix seconds> <nonce: 32 hex digits> <IPv4 target> <max hops 1-30>
//           <probes per hop 1-5> <HMAC-SHA256 of everything before it, 64 hex digits>
// Accepted once (the nonce), and only within a window around this host's
// clock, so a recorded request cannot be replayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace responder {

inline constexpr std::string_view kTraceRequestWord = "QTRACE1";
inline constexpr std::size_t kMaxRequestLine = 256;
inline constexpr int kMaxHops = 30;
inline constexpr int kMaxProbesPerHop = 5;

struct TraceRequest {
  std::int64_t Timestamp = 0;  // Unix seconds, as the sender's clock had it
  std::string Nonce;           // 32 lower-case hex digits
  std::uint32_t Target = 0;    // host byte order
  int MaxHops = 0;
  int Probes = 0;
};

enum class RequestRefusal { None, Malformed, BadKey, Stale, Replayed, Busy };
const char* refusalName(RequestRefusal refusal);

// Reads one request line (without its line break). Only its form is
// checked here; the MAC says whether it may be believed.
bool parseTraceRequest(std::string_view line, TraceRequest& out, std::string_view& signedPart,
                       std::string_view& mac);

// The MAC in hex, lower case, over text under key.
std::string macHex(std::string_view key, std::string_view text);

// The line a client sends; the test and the report service build it so.
std::string traceRequestLine(std::string_view key, const TraceRequest& request);

// Admits requests: form, key, time window, then the nonce once. The nonce
// cache holds at most capacity entries; each leaves it when its request
// could no longer pass the time window, and while it is full of live
// entries new requests are refused as busy rather than forgotten early
// (which would let a replay through). Safe from several threads.
class RequestGate {
 public:
  RequestGate(std::string key, std::chrono::seconds window, std::size_t capacity);
  ~RequestGate();
  RequestRefusal admit(std::string_view line, std::int64_t nowUnixSeconds, TraceRequest& out);

 private:
  std::string key_;
  std::int64_t window_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> nonces_;  // nonce -> when it may leave
};

}  // namespace responder
