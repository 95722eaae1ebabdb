// Report IDs, update keys and link tokens, all from a cryptographic source.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace reportsvc {

using checker::Result;

// The ID's alphabet: digits and capitals without the look-alikes 0/O and
// 1/I (lower case is never used, so there is no l either).
inline constexpr std::string_view kIDAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kIDLength = 8;

// 8 characters of kIDAlphabet, 40 random bits: short enough to read aloud.
Result<std::string> makeReportID();

// 256 random bits as unpadded base64url (43 characters). Used for update
// keys and link tokens alike: neither can be guessed or walked.
Result<std::string> makeSecretToken();

// The ID as typed by support staff: upper-cased and trimmed; empty when it
// holds a character outside the alphabet or has the wrong length.
std::string normaliseReportID(std::string_view typed);

// A key or token as it came in a path: only base64url characters and a
// sane length, so nothing else reaches the storage.
bool looksLikeSecretToken(std::string_view text);

// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace reportsvc
