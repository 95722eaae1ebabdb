#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace checker {

namespace {

// Length of the well-formed sequence starting at text[pos], or 0 when the
// bytes there are ill-formed (Unicode table 3-7).
std::size_t wellFormedLength(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t n = text.size();
  std::uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > n) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t b = byte(pos + i);
    std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes at a time: most of a report is ASCII.
    std::uint64_t word;
    while (pos + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += sizeof word;
    }
    if (pos == text.size()) break;
    char32_t cp;
    std::size_t len = wellFormedLength(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t decodeUTF8(std::string_view text, std::size_t& pos) {
  char32_t cp;
  std::size_t len = wellFormedLength(text, pos, cp);
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUTF8(std::string_view text) {
  if (isValidUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) appendUTF8(out, decodeUTF8(text, pos));
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    decodeUTF8(text, pos);
    ++count;
  }
  return count;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t cp = decodeUTF8(text, next);
    if (cp == kReplacementChar || !isUnicodeSpace(cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t pos = start;
    char32_t cp = decodeUTF8(text, pos);
    if (pos != end || cp == kReplacementChar || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

char32_t lowerCodePoint(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp < 0xC0) return cp;
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 0x20;
  // Latin Extended-A: upper case at even code points (odd in two ranges).
  if (cp == 0x130) return 'i';
  if (cp >= 0x100 && cp <= 0x137) return cp | 1;
  if (cp >= 0x139 && cp <= 0x148) return (cp & 1) ? cp + 1 : cp;
  if (cp >= 0x14A && cp <= 0x177) return cp | 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E) return (cp & 1) ? cp + 1 : cp;
  // Greek.
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  // Cyrillic.
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) || (cp >= 0x4D0 && cp <= 0x52F))
    return cp | 1;
  if (cp == 0x4C0) return 0x4CF;
  if (cp >= 0x4C1 && cp <= 0x4CE) return (cp & 1) ? cp + 1 : cp;
  // Armenian.
  if (cp >= 0x531 && cp <= 0x556) return cp + 0x30;
  // Latin Extended Additional and Greek Extended pairs are left out: no
  // answer the prompt accepts lower-cases from them.
  // Fullwidth Latin.
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 0x20;
  return cp;
}

bool mustNeutralise(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = decodeUTF8(text, pos);
    if (cp == kReplacementChar && pos - start == 1 &&
        static_cast<std::uint8_t>(text[start]) >= 0x80) {
      out.push_back(text[start]);
      continue;
    }
    appendUTF8(out, lowerCodePoint(cp));
  }
  return out;
}

namespace {

// The eight bytes are all printable ASCII (0x20-0x7E): no high bit, none
// below 0x20 and no DEL. The byte tests are the usual word tricks; each
// is exact as a whole-word yes or no.
bool printableASCII(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const bool high = (word & kHigh) != 0;
  const bool below = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  return !high && !below && !wordHasByte(word, 0x7F);
}

// The end of the run from pos on that neutralise keeps as it is.
std::size_t keptRunEnd(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  while (pos < n) {
    // Names and numbers are mostly ASCII: eight bytes at a time.
    std::uint64_t word;
    while (pos + sizeof word <= n) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (!printableASCII(word)) break;
      pos += sizeof word;
    }
    // Then a byte at a time until eight ASCII bytes in a row make a word
    // worth testing again: Russian text mixes letters of two bytes with
    // spaces and digits.
    for (std::size_t ascii = 0; pos < n && ascii < sizeof word;) {
      const auto b = static_cast<std::uint8_t>(text[pos]);
      if (b < 0x80) {
        if (b < 0x20 || b == 0x7F) return pos;
        ++pos;
        ++ascii;
        continue;
      }
      ascii = 0;
      if (keptTwoByteAt(text, pos)) {
        pos += 2;
        continue;
      }
      char32_t cp;
      const std::size_t len = wellFormedLength(text, pos, cp);
      if (len == 0 || mustNeutralise(cp)) return pos;
      pos += len;
    }
  }
  return pos;
}

}  // namespace

bool isNeutral(std::string_view text) {
  return keptRunEnd(text, 0) == text.size();
}

// Kept runs are copied whole: re-encoding a well-formed code point gives
// back its own bytes.
std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = keptRunEnd(text, pos);
    out.append(text.substr(pos, end - pos));
    if (end == text.size()) break;
    // What stopped the run, a code point not to keep or one ill-formed
    // byte, is stepped over and replaced.
    appendUTF8(out, kReplacementChar);
    pos = end;
    decodeUTF8(text, pos);
  }
  return out;
}

}  // namespace checker
