#include "records_json.h"

#include <charconv>

#include "text.h"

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

std::string prepareJSONBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    char c = body[pos];
    if (inString) {
      if (c == '"') {
        inString = false;
        out += c;
        ++pos;
        continue;
      }
      if (c == '\\') {
        long unit = unicodeEscape(body, pos);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          long next = unicodeEscape(body, pos + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            out.append(body.substr(pos, 12));
            pos += 12;
          } else {
            out += "\\ufffd";
            pos += 6;
          }
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          out += "\\ufffd";
          pos += 6;
          continue;
        }
        // Any other escape: copy the backslash and the character after it,
        // so an escaped quote does not end the string here.
        out += c;
        ++pos;
        if (pos < body.size()) out += body[pos++];
        continue;
      }
      // The rest of the string up to its next quote or escape, in one copy.
      std::size_t end = body.find_first_of("\"\\", pos);
      if (end == std::string_view::npos) end = body.size();
      out.append(body.substr(pos, end - pos));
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
        out += "0.5";
      } else {
        out.append(run);
      }
      pos = end;
      continue;
    }
    out += c;
    ++pos;
  }
  return out;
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
