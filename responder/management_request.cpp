#include "management_request.h"

#include "secret.h"

namespace responder {

const char* refusalName(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::None:
      return "none";
    case RequestRefusal::Malformed:
      return "malformed";
    case RequestRefusal::BadKey:
      return "bad-key";
    case RequestRefusal::Stale:
      return "stale";
    case RequestRefusal::Replayed:
      return "replayed";
    case RequestRefusal::Busy:
      return "busy";
  }
  return "malformed";
}

RequestGate::RequestGate(std::string key, std::chrono::seconds window, std::size_t capacity)
    : key_(std::move(key)), window_(window.count()), capacity_(capacity) {}

RequestGate::~RequestGate() {
  wipe(key_);
}

RequestRefusal RequestGate::admit(std::string_view line, std::int64_t now, TraceRequest& out) {
  std::string_view signedPart;
  std::string_view mac;
  if (!checker::protocol::parseTraceRequest(line, out, signedPart, mac))
    return RequestRefusal::Malformed;
  // The key before anything else: nobody without it learns whether a
  // timestamp or nonce would have passed, and only keyed requests reach the
  // nonce cache.
  if (!checker::protocol::macHolds(key_, signedPart, mac)) return RequestRefusal::BadKey;
  if (out.Timestamp < now - window_ || out.Timestamp > now + window_) return RequestRefusal::Stale;
  std::lock_guard lock(mutex_);
  if (nonces_.count(out.Nonce)) return RequestRefusal::Replayed;
  if (nonces_.size() >= capacity_) {
    for (auto it = nonces_.begin(); it != nonces_.end();)
      it = it->second < now ? nonces_.erase(it) : std::next(it);
    if (nonces_.size() >= capacity_) return RequestRefusal::Busy;
  }
  // Past its own timestamp plus the window, the request is stale anyway.
  nonces_.emplace(out.Nonce, out.Timestamp + window_);
  return RequestRefusal::None;
}

}  // namespace responder
