/*
 * Accepts a text that passes a one-pass scan of its dot-separated labels or that parses as an IP
 * address.
 */
#include "target/host_text.h"

#include "base/ip_address.h"

namespace checker {

namespace {

bool isLDH(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isHostName(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  std::size_t labelLength = 0;
  for (char c : host) {
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (isLDH(c)) {
      ++labelLength;
    } else {
      return false;
    }
  }
  // Zero here means the text ended in a dot, so "a." is refused just as "a..b" is.
  return labelLength > 0;
}

}  // namespace

bool isProbeableHost(std::string_view host) {
  return isHostName(host) || parseIPAddress(host).has_value();
}

}  // namespace checker
