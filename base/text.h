// Unicode text helpers over UTF-8: validation, decoding, trimming,
// lower-casing and the console's neutralising of outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace checker {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Is the whole text well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF)?
bool isValidUTF8(std::string_view text);

// Decodes one code point at text[pos]. Returns the code point and advances pos
// past it; at an ill-formed sequence it yields U+FFFD and advances by one byte,
// so each byte that is not part of valid UTF-8 becomes one U+FFFD (the report
// writer's \ufffd per byte rests on this).
char32_t decodeUTF8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of cp (U+FFFD for surrogates and out-of-range).
void appendUTF8(std::string& out, char32_t cp);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text);

// Number of code points (ill-formed bytes count as one each).
std::size_t codePointCount(std::string_view text);

// Unicode White_Space property.
bool isUnicodeSpace(char32_t cp);

// The text without Unicode white space at both ends.
std::string_view trimUnicodeSpace(std::string_view text);

// Simple Unicode lower-casing (Latin, Greek, Cyrillic, Armenian, and the
// other one-to-one mappings of the basic planes we carry). Ill-formed bytes
// are kept as they are.
std::string toLowerUnicode(std::string_view text);

// Text from outside the program made safe to print: C0 controls (TAB, CR, LF
// and ESC among them), DEL, C1 controls, the bidi controls U+202A-U+202E and
// U+2066-U+2069, and ill-formed bytes each become U+FFFD.
std::string neutralise(std::string_view text);

// Has any of the eight bytes of word the value c? Exact as a whole-word yes
// or no (the usual word trick), for scans that go eight bytes at a time.
inline bool wordHasByte(std::uint64_t word, unsigned char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t x = word ^ (c * kOnes);
  return ((x - kOnes) & ~x & kHigh) != 0;
}

// Is there at pos a two-byte letter (Cyrillic, Latin-1) that neutralise
// keeps? Any continuation byte after C3-DF; after C2 only from A0 on, below
// that are C1 controls. For scans that step over such letters undecoded.
inline bool keptTwoByteAt(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  const auto next = static_cast<unsigned char>(text[pos + 1]);
  return lead >= 0xC2 && lead <= 0xDF && (next & 0xC0) == 0x80 && (lead != 0xC2 || next >= 0xA0);
}

// Would neutralise give the text back unchanged? Cheaper than asking it:
// nothing is built.
bool isNeutral(std::string_view text);

}  // namespace checker
