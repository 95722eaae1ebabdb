// Decoding the trace command's console output into UTF-8.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace checker {

// Code page 866 (the DOS Cyrillic OEM code page of Russian consoles) for the
// bytes 0x80-0xFF, at index byte - 0x80; 0xFF maps to an ordinary space
// rather than the code page's no-break space.
extern const std::array<char32_t, 128> kCodePage866;

// The command's raw output as valid UTF-8: unchanged when the whole text is
// valid UTF-8, otherwise every byte from 0x80 up goes through kCodePage866
// (the choice is made once for the whole text).
std::string fixEncoding(std::string_view raw);

}  // namespace checker
