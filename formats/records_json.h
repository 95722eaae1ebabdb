// What the body readers and the report reader share: their failure texts,
// the rewrite of a body into what RapidJSON accepts, and integers read
// strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace checker {

inline constexpr const char kReadNotJSON[] = "ответ не является JSON";
inline constexpr const char kReadTooBig[] = "ответ слишком велик";
inline constexpr const char kReadTooDeep[] = "слишком глубокая вложенность в ответе";

// Rewrites the two things that are well-formed JSON but that RapidJSON
// refuses, so that they reach the reader as values of their kind:
// - an escaped surrogate that is not part of a pair ("\ud800" alone) becomes
//   "\ufffd", as an invalid byte does;
// - a number that can never be an integer field (fraction, exponent, or more
//   digits than any 64-bit integer) becomes "0.5": RapidJSON would stop at
//   1e400 or a 400-digit integer, and the reader needs only its kind.
// Everything else is copied unchanged, so ill-formed text stays ill-formed.
std::string prepareJSONBody(std::string_view body);
// The same without a copy when nothing needs rewriting (nearly every body):
// body itself, else rewritten filled by prepareJSONBody and a view of it.
std::string_view preparedJSONBody(std::string_view body, std::string& rewritten);

// A 64-bit integer written without fraction or exponent.
std::optional<std::int64_t> strictInteger(std::string_view text);

}  // namespace checker
