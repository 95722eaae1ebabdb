// Addresses of the service exchanges: making request addresses from the
// settings, from redirect targets and from report keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace checker {

// The http:// or https:// address that reference names when read against
// base (RFC 3986 reference resolution; an absolute reference stands alone,
// base may then be empty). The result has a lower-case scheme, no fragment,
// a path of at least "/", and every byte that may not stand raw in an
// address (space, non-ASCII, and " < > \ ^ ` { | }) percent-encoded.
// nullopt when either text is not a usable http(s) address: another scheme,
// no host, a bad host or port, a control character, or a '%' not followed by
// two hexadecimal digits.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// An absolute address made usable as a request address: resolveURL against
// nothing.
std::optional<std::string> normaliseURL(std::string_view address);

// text as one path segment: the characters allowed raw in a segment
// (unreserved, sub-delims, ':' and '@') unchanged, every other byte as %XX.
std::string encodePathSegment(std::string_view text);

}  // namespace checker
