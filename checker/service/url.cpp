#include "service/url.h"

#include <cstddef>
#include "base/text.h"

namespace checker {

namespace {

bool isHex(char c) {
  return hexDigitValue(c) >= 0;
}
bool isUnreserved(char c) {
  return isASCIIAlpha(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// One reference split as in RFC 3986 appendix B.
struct Reference {
  std::optional<std::string> Scheme;
  std::optional<std::string> Authority;
  std::string Path;
  std::optional<std::string> Query;
};

Reference splitReference(std::string_view text) {
  Reference ref;
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) text = text.substr(0, hash);

  std::size_t colon = text.find(':');
  std::size_t firstDelim = text.find_first_of("/?");
  if (colon != std::string_view::npos && colon > 0 &&
      (firstDelim == std::string_view::npos || colon < firstDelim) && isASCIIAlpha(text[0])) {
    bool schemeChars = true;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = text[i];
      if (!isASCIIAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.')
        schemeChars = false;
    }
    if (schemeChars) {
      std::string scheme(text.substr(0, colon));
      for (char& c : scheme) c = asciiLower(c);
      ref.Scheme = scheme;
      text.remove_prefix(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    std::size_t end = text.find_first_of("/?");
    ref.Authority = std::string(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    ref.Query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  ref.Path = std::string(text);
  return ref;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      std::size_t next = input.find('/', 1);
      std::string_view segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Reference& base, const std::string& path) {
  if (base.Authority && base.Path.empty()) return "/" + path;
  std::size_t last = base.Path.rfind('/');
  if (last == std::string::npos) return path;
  return base.Path.substr(0, last + 1) + path;
}

bool validEscapesAndNoControls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
    }
  }
  return true;
}

bool validPort(std::string_view port) {
  if (port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!isASCIIDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// [userinfo "@"] host [":" port], host a bracketed IP literal or a reg-name.
bool validAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return false;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%') return false;
  }
  return true;
}

// Bytes that may not stand raw in a request address.
bool needsEscape(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

std::string escapeLoose(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (needsEscape(c)) {
      appendEscaped(out, static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  if (!validEscapesAndNoControls(reference)) return std::nullopt;
  Reference ref = splitReference(reference);
  Reference target;
  if (ref.Scheme) {
    target = ref;
    target.Path = removeDotSegments(ref.Path);
  } else {
    if (!validEscapesAndNoControls(base)) return std::nullopt;
    Reference from = splitReference(base);
    if (!from.Scheme) return std::nullopt;
    target.Scheme = from.Scheme;
    if (ref.Authority) {
      target.Authority = ref.Authority;
      target.Path = removeDotSegments(ref.Path);
      target.Query = ref.Query;
    } else {
      target.Authority = from.Authority;
      if (ref.Path.empty()) {
        target.Path = removeDotSegments(from.Path);
        target.Query = ref.Query ? ref.Query : from.Query;
      } else {
        target.Path =
            removeDotSegments(ref.Path.front() == '/' ? ref.Path : mergePaths(from, ref.Path));
        target.Query = ref.Query;
      }
    }
  }
  if (*target.Scheme != "http" && *target.Scheme != "https") return std::nullopt;
  if (!target.Authority || !validAuthority(*target.Authority)) return std::nullopt;

  std::string url = *target.Scheme + "://" + *target.Authority;
  url += target.Path.empty() ? std::string("/") : escapeLoose(target.Path);
  // Appended in two steps: "?" + text made GCC 12 warn (-Wrestrict) of an
  // overlap that cannot happen.
  if (target.Query) {
    url += '?';
    url += escapeLoose(*target.Query);
  }
  return url;
}

std::optional<std::string> normaliseURL(std::string_view address) {
  return resolveURL({}, address);
}

std::string encodePathSegment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@') {
      out.push_back(c);
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace checker
