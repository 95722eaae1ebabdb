// The responder's side of the management request (formats/trace_request.h):
// which requests are let in.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "formats/trace_request.h"

namespace responder {

using checker::protocol::TraceRequest;

enum class RequestRefusal { None, Malformed, BadKey, Stale, Replayed, Busy };
const char* refusalName(RequestRefusal refusal);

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
