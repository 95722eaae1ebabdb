#include "trace/parse.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/ip_address.h"
#include "base/text.h"

namespace checker {

namespace {

// The longest text any IPv6 or IPv4 address form can have
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"); longer fields are not
// handed to the address parser at all.
constexpr std::size_t kMaxAddressText = 45;

// Splits a line at runs of Unicode white space. Ill-formed bytes belong to
// the field around them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0, start = 0;
  bool inField = false;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t cp = decodeUTF8(line, pos);
    bool space = cp != kReplacementChar && isUnicodeSpace(cp);
    if (space && inField) {
      fields.push_back(line.substr(start, at - start));
      inField = false;
    } else if (!space && !inField) {
      start = at;
      inField = true;
    }
  }
  if (inField) fields.push_back(line.substr(start));
  return fields;
}

// A whole field as a decimal integer: optional sign, ASCII digits only,
// within the 64-bit range.
std::optional<std::int64_t> readDecimalField(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size()) return std::nullopt;
  // The magnitude may reach 2^63 for a negative number.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(value);
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes every trailing character of the set, repeatedly.
std::string_view trimRightSet(std::string_view text, std::initializer_list<std::string_view> set) {
  bool removed = true;
  while (removed) {
    removed = false;
    for (std::string_view unit : set) {
      if (endsWith(text, unit)) {
        text.remove_suffix(unit.size());
        removed = true;
      }
    }
  }
  return text;
}

std::string_view trimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

// A unit standing apart from its number: "ms" in any case, and the Russian
// "мс" in any case (Russian Windows prints it apart as well).
bool isSeparateUnit(std::string_view field) {
  if (equalsIgnoringASCIICase(field, "ms")) return true;
  return field.size() == 4 && toLowerUnicode(field) == "мс";
}

// A positive reply time read from one field at position i, or 0.
std::int64_t replyTime(const std::vector<std::string_view>& fields, std::size_t i) {
  std::string_view field = fields[i];
  // A unit glued to the number: the Cyrillic letters first, then the Latin.
  std::string_view number = trimRightSet(trimRightSet(field, {"м", "с"}), {"m", "s"});
  if (number.size() != field.size()) {
    std::int64_t value = readIntegerPrefix(number);
    if (value > 0) return value;
  }
  if (i > 0 && isSeparateUnit(field)) {
    std::int64_t value = readIntegerPrefix(fields[i - 1]);
    if (value > 0) return value;
  }
  return 0;
}

}  // namespace

std::int64_t readIntegerPrefix(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == text.size() || text[pos] < '0' || text[pos] > '9') return 0;
  int base = 10;
  if (text[pos] == '0') {
    base = 8;
    if (pos + 1 < text.size()) {
      char p = text[pos + 1];
      int prefixed = (p == 'x' || p == 'X')   ? 16
                     : (p == 'o' || p == 'O') ? 8
                     : (p == 'b' || p == 'B') ? 2
                                              : 0;
      // A prefix counts only when a digit of its base follows; otherwise the
      // number is the lone 0.
      if (prefixed != 0 && pos + 2 < text.size() && digitValue(text[pos + 2]) < prefixed) {
        base = prefixed;
        pos += 2;
      }
    }
  }
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    int digit = digitValue(text[pos]);
    if (digit >= base) break;
    auto d = static_cast<std::uint64_t>(digit);
    if (overflow || value > (limit - d) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  if (overflow) return 0;
  if (!negative) return static_cast<std::int64_t>(value);
  return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
}

HopLine parseHopLine(std::string_view line) {
  HopLine hop;
  std::vector<std::string_view> fields = splitFields(line);
  if (fields.empty()) return hop;
  std::optional<std::int64_t> ttl = readDecimalField(fields[0]);
  if (!ttl) return hop;
  hop.TTL = *ttl;

  bool found = false;
  for (std::string_view field : fields) {
    std::string_view candidate = trimBrackets(field);
    if (candidate.empty() || candidate.size() > kMaxAddressText) continue;
    std::optional<IPAddress> address = parseIPAddress(candidate);
    if (!address || isLoopback(*address)) continue;
    hop.IP = formatIPAddress(*address);
    found = true;
    break;
  }
  if (!found) {
    hop.Lost = true;
    return hop;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::int64_t ms = replyTime(fields, i);
    if (ms > 0) {
      hop.Ms = ms;
      break;
    }
  }
  return hop;
}

std::vector<HopInfo> parseTraceLines(std::string_view text) {
  std::vector<HopInfo> hops;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimUnicodeSpace(line);
    if (line.empty() || startsWith(line, "Трассировка") || startsWith(line, "Tracing") ||
        startsWith(line, "traceroute"))
      continue;
    HopLine parsed = parseHopLine(line);
    if (parsed.TTL == 0) continue;
    HopInfo hop;
    hop.TTL = parsed.TTL;
    hop.IP = std::move(parsed.IP);
    hop.Ms = parsed.Ms;
    hop.Lost = parsed.Lost;
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace checker
