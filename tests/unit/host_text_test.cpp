/*
 * Runs isProbeableHost over a table of host texts: plain names and bare IPv4 or IPv6 addresses
 * pass, while leading hyphens, empty labels, zones, brackets and other characters do not.
 */
#include <gtest/gtest.h>

#include <string>

#include "target/host_text.h"

namespace checker {
namespace {

TEST(IsProbeableHost, NamesAndAddressesOnly) {
  struct Case {
    // A std::string, so that the row with an embedded NUL keeps all five bytes; a C string would
    // end at "ho".
    std::string host;
    bool probeable;
  } cases[] = {
      {"game.example.com", true},
      {"srv-1.example", true},
      {"localhost", true},
      {"a", true},
      {"192.0.2.10", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"", false},
      {"-f", false},
      {"-w1", false},
      {"--help", false},
      {"a..b", false},
      {".example", false},
      {"example.", false},
      {"bad host", false},
      {"a;b", false},
      {"a/b", false},
      {"host\n", false},
      {std::string("ho\0st", 5), false},
      {"fe80::1%eth0", false},
      {"[2001:db8::1]", false},
      {"пример.рф", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isProbeableHost(c.host), c.probeable) << c.host;
}

}  // namespace
}  // namespace checker
