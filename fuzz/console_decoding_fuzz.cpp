// The trace command's console output may be UTF-8 or code page 866 bytes,
// or anything else. Whatever the bytes, the decoded text must be valid UTF-8
// by a strict reading of its own (not the validator the decoder uses), keep
// valid input as it is, and otherwise turn every byte into one character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trace/decode.h"

namespace {

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing past
// U+10FFFF. Counts the code points into count.
bool strictUTF8(std::string_view s, std::size_t& count) {
  count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t length;
    char32_t cp;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<std::uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
    ++count;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = checker::fixEncoding(raw);
  std::size_t characters = 0;
  if (!strictUTF8(text, characters)) __builtin_trap();
  std::size_t rawCharacters = 0;
  if (strictUTF8(raw, rawCharacters)) {
    if (text != raw) __builtin_trap();
  } else if (characters != raw.size()) {
    __builtin_trap();
  }
  return 0;
}
