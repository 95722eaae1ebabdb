#include "http/client_address.h"

#include <gtest/gtest.h>

#include "http/create_limit.h"
#include "http/downloads.h"

namespace reportsvc {
namespace {

TEST(ClientAddressTest, ForwardedForOnlyFromTrustedPeers) {
  auto trusted = TrustedProxies::parse({"127.0.0.1", "10.0.0.0/8", "2001:db8::/32"});
  ASSERT_FALSE(trusted.Err);
  struct Case {
    const char* Peer;
    const char* Forwarded;
    const char* Client;
  } cases[] = {
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // untrusted peer: header ignored
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "198.51.100.9, 198.51.100.1", "198.51.100.1"},  // rightmost untrusted
      {"127.0.0.1", "198.51.100.1, 10.1.2.3", "198.51.100.1"},      // through two proxies
      {"127.0.0.1", "198.51.100.1, garbage", "127.0.0.1"},          // a bad entry stops the walk
      {"127.0.0.1", "198.51.100.1,10.0.0.1 ,  10.0.0.2", "198.51.100.1"},
      {"10.9.9.9", "2001:db8::1, 192.0.2.4", "192.0.2.4"},
      {"::ffff:127.0.0.1", "192.0.2.4", "192.0.2.4"},  // mapped IPv4 peer
      {"2001:db8::7", "2001:db9::1", "2001:db9::1"},
      {"11.0.0.1", "192.0.2.4", "11.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Peer) + " / " + c.Forwarded);
    EXPECT_EQ(clientAddress(c.Peer, c.Forwarded, trusted.Value), c.Client);
  }
  EXPECT_EQ(clientAddress("127.0.0.1", "192.0.2.4", TrustedProxies()), "127.0.0.1");
  for (const char* bad : {"10.0.0.0/33", "example.net", "10.0.0.0/", "::1/129", "1.2.3"})
    EXPECT_TRUE(TrustedProxies::parse({bad}).Err) << bad;
}

TEST(DownloadNameTest, OnlyPlainNames) {
  for (const char* good : {"checker-windows-amd64.exe", "checker-linux-amd64", "a_b.1"})
    EXPECT_TRUE(isDownloadName(good)) << good;
  for (const char* bad :
       {"", ".", "..", ".hidden", "../x", "a/b", "a\\b", "a%2fb", "a b", "a\nb", "файл"})
    EXPECT_FALSE(isDownloadName(bad)) << bad;
  EXPECT_FALSE(isDownloadName(std::string_view("ab\0c", 4)));
  EXPECT_FALSE(isDownloadName(std::string(129, 'a')));
}

}  // namespace
}  // namespace reportsvc
