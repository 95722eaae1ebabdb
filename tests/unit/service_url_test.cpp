/*
 * Checks the URL helpers with tables of input and expected text. Resolving joins a reference to a
 * base address and normalises the result; an address that cannot be requested gives an empty
 * optional, which is the one sign of failure. Encoding a key works the other way round: it escapes
 * the characters that would end or split a path segment. The tests share no state, so their order
 * does not matter.
 */
#include "service/url.h"

#include <gtest/gtest.h>

#include <string>

namespace checker {
namespace {

struct Resolution {
  const char* Reference;
  const char* Expected;
};

// The reference resolution examples of RFC 3986 section 5.4, fragments
// dropped because a request never carries one.
TEST(ServiceURLTest, ResolvesReferencesAgainstTheCurrentAddress) {
  // The last segment is "d;p", so the reference "g" replaces all of it, while "?y" keeps it and
  // changes only the query.
  const std::string base = "http://a/b/c/d;p?q";
  const Resolution cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"HTTPS://Other:8443/x", "https://Other:8443/x"},
      {"http://[::1]:8080/r", "http://[::1]:8080/r"},
      {"http://h", "http://h/"},
  };
  for (const Resolution& c : cases) {
    // Comparing with an optional makes a refused reference fail as a mismatch, with no empty value
    // to read.
    EXPECT_EQ(resolveURL(base, c.Reference), std::optional<std::string>(c.Expected))
        << "reference \"" << c.Reference << "\"";
  }
}

TEST(ServiceURLTest, EscapesBytesThatMayNotStandRaw) {
  // Each byte is escaped by itself, so the two-byte letter becomes %D0%BA. The question mark and
  // equals sign stay because they separate parts.
  EXPECT_EQ(resolveURL("http://h/a/", "b c/\xD0\xBA?q=<x>"),
            std::optional<std::string>("http://h/a/b%20c/%D0%BA?q=%3Cx%3E"));
  // An escape already present is neither decoded, which would add a path separator, nor escaped
  // again to %252F.
  EXPECT_EQ(normaliseURL("http://h/ok%2Fstays"), std::optional<std::string>("http://h/ok%2Fstays"));
}

TEST(ServiceURLTest, RejectsWhatIsNoUsableAddress) {
  const char* references[] = {
      "ftp://h/x",           // another scheme
      "file:///etc/passwd",  // another scheme, no host
      "javascript:alert(1)",
      "http://",            // no host
      "http:relative",      // a scheme but no authority
      "http://h:99999/",    // port out of range
      "http://h:8o/",       // port not a number
      "http://ho st/",      // space in the host
      "http://h\xC3\xA9/",  // non-ASCII host
      "/a\nb",              // control character
      "/a\rLocation: x",    // control character
      "/a%zz",              // broken escape
      "/a%4",               // cut escape
      "http://[::1/",       // unclosed literal
  };
  for (const char* reference : references) {
    // The base is a good address, so only the reference can cause the refusal.
    EXPECT_EQ(resolveURL("http://a/b/c", reference), std::nullopt) << reference;
  }
  // An empty base has no scheme or host to lend to a relative reference.
  EXPECT_EQ(resolveURL("", "relative/only"), std::nullopt);
}

TEST(ServiceURLTest, EncodesAKeyAsOnePathSegment) {
  // Here Reference holds the key and Expected its encoded form. A percent sign is always escaped,
  // as %25, so that decoding gives the key back.
  const Resolution cases[] = {
      {"abc-DEF_123.~", "abc-DEF_123.~"},
      {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b\t", "a%20b%09"},
      {"\xD0\xBA\x7F", "%D0%BA%7F"},
      {"..", ".."},  // the caller refuses dot segments; encoding leaves them
  };
  for (const Resolution& c : cases) EXPECT_EQ(encodePathSegment(c.Reference), c.Expected);
}

}  // namespace
}  // namespace checker
