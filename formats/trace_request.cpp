/*
 * Writes and reads both sides of the trace exchange: traceRequestLine and parseTraceRequest handle
 * the request, traceAnswer and readTraceAnswer the reply. Parsing a request checks only its form,
 * so the caller must pass the returned signed part and MAC to macHolds before acting on it.
 * Reading an answer checks the MAC itself, over the nonce of the request that was sent, so the
 * caller must keep that request until the answer arrives.
 */
#include "formats/trace_request.h"

#include <charconv>
#include <vector>

#include "base/ip_address.h"
#include "platform/crypto.h"

namespace checker::protocol {

namespace {

// Each space ends a field, so two in a row give an empty field, which the later checks refuse.
// Splitting stops at nine fields, enough to see that a line has more than the seven wanted.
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

// Upper-case digits are refused; MACs are compared as text and macHex writes lower case.
bool isHex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Refuses signs, and through the end check trailing characters such as "12x". Nineteen digits are
// as many as the largest 64-bit value has. The output may already be changed when this returns
// false, as the range is tested after the conversion.
template <typename T>
bool number(std::string_view text, T low, T high, T& out) {
  if (text.empty() || text.size() > 19 || text[0] == '+' || text[0] == '-') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

// Collects the differences of all positions instead of stopping at the first, so the time taken
// does not show how many leading characters matched.
bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::string ipv4Text(std::uint32_t address) {
  IPAddress ip;
  ip.Bytes = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  return formatIPAddress(ip);
}

}  // namespace

// Both views point into the line and last only as long as its text. On false, the request may be
// partly filled and must not be used.
bool parseTraceRequest(std::string_view line, TraceRequest& out, std::string_view& signedPart,
                       std::string_view& mac) {
  if (line.size() > kMaxTraceRequestLine) return false;
  auto fields = split(line);
  if (fields.size() != 7 || fields[0] != kTraceRequestWord) return false;
  // The type is named because the two limits have different types and could not be deduced. This
  // is only a range; how recent the time is remains for the caller to judge.
  if (!number<std::int64_t>(fields[1], 0, 1ll << 40, out.Timestamp)) return false;
  if (!isHex(fields[2], 32)) return false;
  out.Nonce = std::string(fields[2]);
  // Dotted decimal only: no octal, no short forms, no IPv6.
  auto address = parseIPAddress(fields[3]);
  if (!address || address->V6) return false;
  out.Target = static_cast<std::uint32_t>(address->Bytes[0]) << 24 |
               static_cast<std::uint32_t>(address->Bytes[1]) << 16 |
               static_cast<std::uint32_t>(address->Bytes[2]) << 8 | address->Bytes[3];
  if (!number(fields[4], 1, kMaxTraceHops, out.MaxHops)) return false;
  if (!number(fields[5], 1, kMaxTraceProbes, out.Probes)) return false;
  if (!isHex(fields[6], 64)) return false;
  mac = fields[6];
  // The last field points into the line, so the pointer difference is its offset; one less drops
  // the space before it. With the MAC at offset 70, the first 69 characters are covered, just as
  // traceRequestLine signs them.
  signedPart = line.substr(0, static_cast<std::size_t>(fields[6].data() - line.data()) - 1);
  return true;
}

std::string macHex(std::string_view key, std::string_view text) {
  auto digest =
      platform::hmacSHA256({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                           {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

bool macHolds(std::string_view key, std::string_view text, std::string_view mac) {
  return sameBytes(macHex(key, text), mac);
}

std::string traceRequestLine(std::string_view key, const TraceRequest& request) {
  std::string line = std::string(kTraceRequestWord) + " " + std::to_string(request.Timestamp) +
                     " " + request.Nonce + " " + ipv4Text(request.Target) + " " +
                     std::to_string(request.MaxHops) + " " + std::to_string(request.Probes);
  return line + " " + macHex(key, line);
}

// The JSON must hold no line break, since the reader splits at the first one, and must not exceed
// kMaxTraceAnswer.
std::string traceAnswer(std::string_view key, const TraceRequest& request, std::string_view json) {
  std::string signedText = request.Nonce + "\n" + std::string(json);
  return std::string(json) + "\n" + macHex(key, signedText) + "\n";
}

Result<std::string> readTraceAnswer(std::string_view key, const TraceRequest& request,
                                    std::string_view answer) {
  auto fail = [](std::string text) {
    return Result<std::string>{{}, Error::make(std::move(text))};
  };
  constexpr std::string_view kRefused = "REFUSED ";
  // A refusal has no MAC line, so it is matched before the form check that would reject it.
  if (answer.substr(0, kRefused.size()) == kRefused) {
    std::string reason(answer.substr(kRefused.size(), 40));
    if (auto end = reason.find('\n'); end != std::string::npos) reason.resize(end);
    // At most 40 characters are kept, and "Bad_key" would be reported as "?ad?key".
    for (char& c : reason)
      if (!((c >= 'a' && c <= 'z') || c == '-' || c == ' ')) c = '?';
    return fail("refused: " + reason);
  }
  // The length must fit exactly: 100 bytes of JSON need 100 + 1 + 64 + 1 = 166, so missing or
  // extra bytes fail before any MAC is computed.
  const std::size_t split = answer.find('\n');
  if (split == std::string_view::npos || split > kMaxTraceAnswer ||
      answer.size() != split + 1 + 64 + 1 || answer.back() != '\n')
    return fail("the answer is not a trace answer");
  std::string_view json = answer.substr(0, split);
  std::string_view mac = answer.substr(split + 1, 64);
  if (!macHolds(key, request.Nonce + "\n" + std::string(json), mac))
    return fail("the answer's MAC does not hold");
  return {std::string(json), Error::none()};
}

}  // namespace checker::protocol
