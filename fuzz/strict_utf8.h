// A second, deliberately plain reading of UTF-8 (RFC 3629 table 3-7) for the
// fuzz targets to hold the product's text helpers against: written from the
// table, sharing no code with base/text.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzcheck {

// The length of the well-formed sequence at text[pos], or 0 when the bytes
// there are not one.
inline std::size_t wellFormedLength(std::string_view text, std::size_t pos) {
  auto at = [&](std::size_t i) -> int {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : -1;
  };
  auto in = [](int byte, int low, int high) { return byte >= low && byte <= high; };
  int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  int low = 0x80, high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;
  if (b0 == 0xED) high = 0x9F;
  if (in(b0, 0xE0, 0xEF)) return in(at(1), low, high) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) low = 0x90;
  if (b0 == 0xF4) high = 0x8F;
  if (in(b0, 0xF0, 0xF4))
    return in(at(1), low, high) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline bool strictlyValid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = wellFormedLength(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Every byte that does not begin a well-formed sequence becomes U+FFFD.
inline std::string replacingEachBadByte(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = wellFormedLength(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace fuzzcheck
