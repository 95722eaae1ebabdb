#include "base/ip_address.h"

#include <cstddef>
#include <vector>
#include "base/text.h"

namespace checker {
namespace {

// Four decimal parts 0-255 separated by dots; "0" is the only part that may
// start with a zero, so "010" (octal to some parsers) is never misread.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int value = 0;
    while (pos < text.size() && isASCIIDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// One side of a "::" (or the whole text when there is none): colon-separated
// groups of one to four hex digits; the last may be a dotted IPv4 tail when
// allowed. Each group is appended as two bytes.
bool parseGroups(std::string_view text, bool allowIPv4Tail, std::vector<std::uint8_t>& bytes) {
  if (text.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find(':', pos);
    std::string_view group = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    bool last = end == std::string_view::npos;
    if (last && allowIPv4Tail && group.find('.') != std::string_view::npos) {
      auto v4 = parseIPv4(group);
      if (!v4) return false;
      bytes.insert(bytes.end(), v4->begin(), v4->end());
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int digit = hexDigitValue(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    if (bytes.size() > 16) return false;
    if (last) return true;
    pos = end + 1;
  }
}

std::optional<IPAddress> parseIPv6(std::string_view text) {
  // Longest valid form is 45 characters; refusing longer text early keeps
  // hostile input cheap.
  if (text.size() < 2 || text.size() > 45) return std::nullopt;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
  std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, true, head) || head.size() != 16) return std::nullopt;
  } else {
    // A second "::", or ":::", is not allowed.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parseGroups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // "::" stands for at least one group of zeros.
    if (head.size() + tail.size() > 14) return std::nullopt;
  }
  IPAddress address;
  address.V6 = true;
  for (std::size_t i = 0; i < head.size(); ++i) address.Bytes[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) address.Bytes[16 - tail.size() + i] = tail[i];
  return address;
}

bool isIPv4Mapped(const IPAddress& address) {
  if (!address.V6) return false;
  for (int i = 0; i < 10; ++i)
    if (address.Bytes[i] != 0) return false;
  return address.Bytes[10] == 0xFF && address.Bytes[11] == 0xFF;
}

void appendDotted(std::string& out, const std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(bytes[i]);
  }
}

}  // namespace

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  IPAddress address;
  for (int i = 0; i < 4; ++i) address.Bytes[i] = (*v4)[i];
  return address;
}

std::string formatIPAddress(const IPAddress& address) {
  std::string out;
  if (!address.V6) {
    appendDotted(out, address.Bytes.data());
    return out;
  }
  if (isIPv4Mapped(address)) {
    appendDotted(out, address.Bytes.data() + 12);
    return out;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (address.Bytes[2 * i] << 8) | address.Bytes[2 * i + 1];
  // The longest run of two or more zero groups, the first one on ties.
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

bool isLoopback(const IPAddress& address) {
  if (!address.V6) return address.Bytes[0] == 127;
  if (isIPv4Mapped(address)) return address.Bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (address.Bytes[i] != 0) return false;
  return address.Bytes[15] == 1;
}

}  // namespace checker
