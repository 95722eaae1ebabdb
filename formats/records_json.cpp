#include "formats/records_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace checker {
namespace {

// The value of "\uXXXX" at text[pos], or -1.
long unicodeEscape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Is run exactly one JSON number (RFC 8259 grammar)? Sets plainInteger when it
// has neither fraction nor exponent, and integerDigits to the count of digits
// before any fraction or exponent.
bool isJSONNumber(std::string_view run, bool& plainInteger, std::size_t& integerDigits) {
  std::size_t pos = 0;
  if (pos < run.size() && run[pos] == '-') ++pos;
  std::size_t digitsStart = pos;
  if (pos < run.size() && run[pos] == '0') {
    ++pos;
  } else {
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
  }
  integerDigits = pos - digitsStart;
  if (integerDigits == 0) return false;
  plainInteger = true;
  if (pos < run.size() && run[pos] == '.') {
    plainInteger = false;
    std::size_t start = ++pos;
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
    if (pos == start) return false;
  }
  if (pos < run.size() && (run[pos] == 'e' || run[pos] == 'E')) {
    plainInteger = false;
    ++pos;
    if (pos < run.size() && (run[pos] == '+' || run[pos] == '-')) ++pos;
    std::size_t start = pos;
    while (pos < run.size() && isASCIIDigit(run[pos])) ++pos;
    if (pos == start) return false;
  }
  return pos == run.size();
}

}  // namespace

namespace {

// The position of the first quote or backslash at or after pos, or the
// end: most of a document is string text, skipped eight bytes at a time.
std::size_t quoteOrEscape(std::string_view text, std::size_t pos) {
  std::uint64_t word;
  while (pos + sizeof word <= text.size()) {
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (wordHasByte(word, '"') || wordHasByte(word, '\\')) break;
    pos += sizeof word;
  }
  while (pos < text.size() && text[pos] != '"' && text[pos] != '\\') ++pos;
  return pos;
}

// The walk of prepareJSONBody: keep(text) for each piece copied unchanged,
// replace(text) for each replacement. Either may return false to stop the
// walk there.
template <class Keep, class Replace>
void walkJSONBody(std::string_view body, Keep&& keep, Replace&& replace) {
  bool inString = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    char c = body[pos];
    if (inString) {
      if (c == '"') {
        inString = false;
        if (!keep(body.substr(pos, 1))) return;
        ++pos;
        continue;
      }
      if (c == '\\') {
        long unit = unicodeEscape(body, pos);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          long next = unicodeEscape(body, pos + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            if (!keep(body.substr(pos, 12))) return;
            pos += 12;
          } else {
            if (!replace("\\ufffd")) return;
            pos += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (!replace("\\ufffd")) return;
          pos += 6;
          continue;
        }
        // Any other escape: copy the backslash and the character after it,
        // so an escaped quote does not end the string here.
        if (!keep(body.substr(pos, 2))) return;
        pos = std::min(pos + 2, body.size());
        continue;
      }
      // The rest of the string up to its next quote or escape, in one copy.
      const std::size_t end = quoteOrEscape(body, pos);
      if (!keep(body.substr(pos, end - pos))) return;
      pos = end;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || isASCIIDigit(c)) {
      std::size_t end = pos;
      while (end < body.size() &&
             (isASCIIDigit(body[end]) || body[end] == '-' || body[end] == '+' || body[end] == '.' ||
              body[end] == 'e' || body[end] == 'E'))
        ++end;
      std::string_view run = body.substr(pos, end - pos);
      bool plainInteger = false;
      std::size_t integerDigits = 0;
      if (isJSONNumber(run, plainInteger, integerDigits) && (!plainInteger || integerDigits > 19)) {
        if (!replace("0.5")) return;
      } else {
        if (!keep(run)) return;
      }
      pos = end;
      continue;
    }
    if (!keep(body.substr(pos, 1))) return;
    ++pos;
  }
}

}  // namespace

std::string prepareJSONBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  auto append = [&](std::string_view text) {
    out.append(text);
    return true;
  };
  walkJSONBody(body, append, append);
  return out;
}

std::string_view preparedJSONBody(std::string_view body, std::string& rewritten) {
  bool changed = false;
  walkJSONBody(
      body, [](std::string_view) { return true; },
      [&](std::string_view) {
        changed = true;
        return false;
      });
  if (!changed) return body;
  rewritten = prepareJSONBody(body);
  return rewritten;
}

std::optional<std::int64_t> strictInteger(std::string_view text) {
  bool plainInteger = false;
  std::size_t integerDigits = 0;
  if (!isJSONNumber(text, plainInteger, integerDigits) || !plainInteger) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace checker
