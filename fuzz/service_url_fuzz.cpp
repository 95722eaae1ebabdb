// Redirect targets and report keys are outside input: any bytes must either
// be refused or give a clean http(s) request address that stays the same
// when made again. A second reading of the rules, written here from the
// documented behaviour, checks the result's shape for any input and the
// whole result for absolute references without dot segments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/url.h"

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreservedOrSubDelim(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}
// Bytes the documented rules send as %XX in a request address.
bool escaped(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte >= 0x7F ||
         std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

// RFC 3986 authority: [userinfo "@"] host [":" port], host an IP literal in
// brackets or a non-empty reg-name, port at most 65535.
bool authorityFits(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!isUnreservedOrSubDelim(c) && c != ':' && c != '%') return false;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1))
      if (!isHex(c) && c != ':' && c != '.') return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    std::size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return false;
    for (char c : host)
      if (!isUnreservedOrSubDelim(c) && c != '%') return false;
  }
  if (port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// Is url a clean request address: "http" or "https", "://", an authority
// that fits, a path that starts with "/", no dot segment, and printable
// bytes only with every '%' starting an escape and none of the escaped set?
bool cleanAddress(const std::string& url) {
  std::string_view rest = url;
  if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos || rest[pathStart] != '/') return false;
  if (!authorityFits(rest.substr(0, pathStart))) return false;
  std::string_view tail = rest.substr(pathStart);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (escaped(tail[i]) || tail[i] == '#') return false;
    if (tail[i] == '%' && (i + 2 >= tail.size() || !isHex(tail[i + 1]) || !isHex(tail[i + 2])))
      return false;
  }
  std::string_view path = tail.substr(0, tail.find('?'));
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start + 1);
    std::string_view segment = path.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end;
  }
  return true;
}

// What an absolute reference gives, read here without the product's code;
// nullopt for "refused"; no answer at all (the outer nullopt) when the
// reference has dot segments, which this reading leaves to the shape check.
std::optional<std::optional<std::string>> expectedForAbsolute(std::string_view reference) {
  using Answer = std::optional<std::optional<std::string>>;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    auto byte = static_cast<unsigned char>(reference[i]);
    if (byte < 0x20 || byte == 0x7F) return Answer(std::nullopt);
    if (reference[i] == '%' &&
        (i + 2 >= reference.size() || !isHex(reference[i + 1]) || !isHex(reference[i + 2])))
      return Answer(std::nullopt);
  }
  std::string_view text = reference.substr(0, reference.find('#'));
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]) ||
      text.substr(0, colon).find_first_of("/?") != std::string_view::npos)
    return std::nullopt;  // not absolute: no answer from this reading
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  text.remove_prefix(colon + 1);
  if (scheme != "http" && scheme != "https") return Answer(std::nullopt);
  if (text.substr(0, 2) != "//") return Answer(std::nullopt);
  text.remove_prefix(2);
  std::size_t authorityEnd = text.find_first_of("/?");
  std::string_view authority = text.substr(0, authorityEnd);
  if (!authorityFits(authority)) return Answer(std::nullopt);
  text = authorityEnd == std::string_view::npos ? std::string_view() : text.substr(authorityEnd);
  std::size_t question = text.find('?');
  std::string_view path = text.substr(0, question);
  for (std::string_view dots : {"/.", "./"})
    if (path.find(dots) != std::string_view::npos || path == "." || path == "..")
      return std::nullopt;
  std::string url = scheme + "://" + std::string(authority);
  auto append = [&](std::string_view part) {
    for (char c : part) {
      if (escaped(c)) {
        static const char kHex[] = "0123456789ABCDEF";
        url += '%';
        url += kHex[static_cast<unsigned char>(c) >> 4];
        url += kHex[static_cast<unsigned char>(c) & 0xF];
      } else {
        url += c;
      }
    }
  };
  if (path.empty()) url += '/';
  append(path);
  if (question != std::string_view::npos) {
    url += '?';
    append(text.substr(question + 1));
  }
  return Answer(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the current address, the rest the Location.
  std::size_t split = input.find('\n');
  std::string_view base =
      split == std::string_view::npos ? "http://a/b/c?q" : input.substr(0, split);
  std::string_view reference = split == std::string_view::npos ? input : input.substr(split + 1);
  std::optional<std::string> url = checker::resolveURL(base, reference);
  if (url) {
    if (!cleanAddress(*url)) __builtin_trap();
    if (checker::normaliseURL(*url) != url) __builtin_trap();
  }
  if (auto expected = expectedForAbsolute(reference)) {
    if (*expected != url) __builtin_trap();
  }
  // A path segment holds only the characters allowed raw in one, and reads
  // back to the text.
  std::string segment = checker::encodePathSegment(input);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      if (i + 2 >= segment.size() || !isHex(segment[i + 1]) || !isHex(segment[i + 2]))
        __builtin_trap();
      decoded += static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      if (!isUnreservedOrSubDelim(c) && c != ':' && c != '@') __builtin_trap();
      decoded += c;
    }
  }
  if (decoded != input) __builtin_trap();
  return 0;
}
