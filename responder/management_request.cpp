#include "management_request.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "secret.h"

namespace responder {

namespace {

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty() && fields.size() <= 8) {
    std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool isHex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

template <typename T>
bool number(std::string_view text, T low, T high, T& out) {
  if (text.empty() || text.size() > 19) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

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

bool parseTraceRequest(std::string_view line, TraceRequest& out, std::string_view& signedPart,
                       std::string_view& mac) {
  if (line.size() > kMaxRequestLine) return false;
  auto fields = split(line);
  if (fields.size() != 7 || fields[0] != kTraceRequestWord) return false;
  if (!number<std::int64_t>(fields[1], 0, 1ll << 40, out.Timestamp)) return false;
  if (!isHex(fields[2], 32)) return false;
  out.Nonce = std::string(fields[2]);
  std::string target(fields[3]);
  in_addr address{};
  // inet_pton takes dotted quads only: no octal, no short forms.
  if (target.size() > 15 || inet_pton(AF_INET, target.c_str(), &address) != 1) return false;
  out.Target = ntohl(address.s_addr);
  if (!number(fields[4], 1, kMaxHops, out.MaxHops)) return false;
  if (!number(fields[5], 1, kMaxProbesPerHop, out.Probes)) return false;
  if (!isHex(fields[6], 64)) return false;
  mac = fields[6];
  signedPart = line.substr(0, static_cast<std::size_t>(fields[6].data() - line.data()) - 1);
  return true;
}

std::string macHex(std::string_view key, std::string_view text) {
  auto digest = checker::platform::hmacSHA256(
      {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

std::string traceRequestLine(std::string_view key, const TraceRequest& request) {
  in_addr address{htonl(request.Target)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  std::string line = std::string(kTraceRequestWord) + " " + std::to_string(request.Timestamp) +
                     " " + request.Nonce + " " + text + " " + std::to_string(request.MaxHops) +
                     " " + std::to_string(request.Probes);
  return line + " " + macHex(key, line);
}

RequestGate::RequestGate(std::string key, std::chrono::seconds window, std::size_t capacity)
    : key_(std::move(key)), window_(window.count()), capacity_(capacity) {}

RequestGate::~RequestGate() {
  wipe(key_);
}

RequestRefusal RequestGate::admit(std::string_view line, std::int64_t now, TraceRequest& out) {
  std::string_view signedPart;
  std::string_view mac;
  if (!parseTraceRequest(line, out, signedPart, mac)) return RequestRefusal::Malformed;
  // The key before anything else: nobody without it learns whether a
  // timestamp or nonce would have passed, and only keyed requests reach the
  // nonce cache.
  if (!sameBytes(macHex(key_, signedPart), mac)) return RequestRefusal::BadKey;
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
