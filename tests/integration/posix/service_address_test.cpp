// The public address lookup against two loopback echo services.
#include <gtest/gtest.h>

#include <string>

#include "posix/http_test_server.h"
#include "posix/raw_http_server.h"
#include "service/service.h"
#include "stopwatch.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::HTTPTestServer;
using test::RawConnection;
using test::RawHTTPServer;
using test::RawRequest;

// An echo service that answers /ip with status and body.
class EchoService {
 public:
  // The handlers copy status and body because they run long after the constructor's parameters are
  // gone. /moved leads back to /ip on the same server, so a lookup through it counts as two
  // requests.
  EchoService(int status, std::string body) {
    server_.on("GET", "/ip", [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "text/plain");
    });
    server_.on("GET", "/moved", [](const httplib::Request&, httplib::Response& response) {
      test::redirect(response, 302, "/ip");
    });
    server_.start();
  }
  std::string url(const char* path = "/ip") const { return server_.base() + path; }
  // Counts each request received, redirected ones included.
  std::size_t asked() const { return server_.requests().size(); }

 private:
  HTTPTestServer server_;
};

// What the second service answers; in the table it also marks the rows whose first answer must be
// passed over.
const char kSecond[] = "198.51.100.2";

// The body decides, not the status: a 404 with an address is used, while a 200 with a host name, a
// zoned address or two addresses is not.
TEST(ExternalAddressTest, FirstUsableAnswerWins) {
  struct Case {
    int Status;
    // Padding counts towards the 1 KiB limit: 11 characters and 1100 spaces make 1111 bytes, too
    // many, while 11 and 1000 make 1011, which fit and are trimmed.
    std::string Body;
    std::string Expected;  // what getExternalIP returns
  } cases[] = {
      {200, "203.0.113.7\n", "203.0.113.7"},
      {404, "203.0.113.7", "203.0.113.7"},
      {200, "\xC2\xA0 203.0.113.7 \xE3\x80\x80\r\n", "203.0.113.7"},  // Unicode spaces
      {200, "2001:DB8::0001\n", "2001:DB8::0001"},                    // as written
      {200, "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {503, "<html><body>Service Unavailable</body></html>", kSecond},
      {200, "", kSecond},
      {200, "my.host.example", kSecond},
      {200, "fe80::1%eth0", kSecond},
      {200, "203.0.113.07", kSecond},  // leading zero
      {200, "203.0.113", kSecond},
      {200, "203.0.113.7 203.0.113.8", kSecond},
      {200, "203.0.113.7" + std::string(1100, ' '), kSecond},  // past 1 KiB
      {200, "203.0.113.7" + std::string(1000, ' '), "203.0.113.7"},
  };
  for (const Case& c : cases) {
    EchoService first(c.Status, c.Body);
    EchoService second(200, kSecond);
    ServiceSettings settings{"", {first.url(), second.url()}};
    EXPECT_EQ(getExternalIP(settings), c.Expected) << c.Status << " \"" << c.Body << "\"";
    EXPECT_EQ(first.asked(), 1u);
    // The second service is left alone once the first has given a usable address.
    EXPECT_EQ(second.asked(), c.Expected == kSecond ? 1u : 0u) << c.Body;
  }
}

TEST(ExternalAddressTest, RedirectIsFollowed) {
  EchoService first(200, "203.0.113.7");
  // The second address is not expected to answer, so the result can only come through the
  // redirect.
  ServiceSettings settings{"", {first.url("/moved"), "http://127.0.0.1:1/"}};
  EXPECT_EQ(getExternalIP(settings), "203.0.113.7");
  EXPECT_EQ(first.asked(), 2u);
}

TEST(ExternalAddressTest, BrokenBodyIsNotUsed) {
  // The cut body "203.0.113.7" of "203.0.113.71" would parse as another
  // address; a reset after the whole text is no better.
  for (bool reset : {false, true}) {
    RawHTTPServer cut([reset](RawConnection& connection, const RawRequest&, int) {
      // Promises 12 bytes and sends 11, so the body is incomplete although it reads as an address.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.7");
      // Gives the bytes time to arrive before the reset, which could otherwise discard them
      // unread.
      connection.pause(20ms);
      if (reset) connection.reset();
    });
    EchoService second(200, kSecond);
    ServiceSettings settings{"", {cut.url("/ip"), second.url()}};
    EXPECT_EQ(getExternalIP(settings), kSecond);
    // One request only: a broken answer is not asked for again.
    EXPECT_EQ(cut.requests().size(), 1u);
  }
}

TEST(ExternalAddressTest, SlowServiceGetsThreeSeconds) {
  RawHTTPServer slow([](RawConnection& connection, const RawRequest&, int) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n203.0.113.7");
    // Holds the connection open far beyond the 3 s limit, so it is the client that gives up, with
    // a readable address already received.
    connection.pause(30s);
  });
  EchoService second(200, kSecond);
  ServiceSettings settings{"", {slow.url("/ip"), second.url()}};
  test::Stopwatch watch;
  EXPECT_EQ(getExternalIP(settings), kSecond);
  EXPECT_GT(watch.seconds(), 2.7);
  EXPECT_LT(watch.seconds(), 8.0);
}

TEST(ExternalAddressTest, UnknownWhenNeitherAnswers) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/ip";
  // One address refuses the connection and the other is no URL at all; neither may end the lookup
  // with anything but the word for unknown.
  EXPECT_EQ(getExternalIP({"", {refused, "not an address"}}), "неизвестен");

  RawHTTPServer silent(
      [](RawConnection& connection, const RawRequest&, int) { connection.pause(30s); });
  test::Stopwatch watch;
  EXPECT_EQ(getExternalIP({"", {silent.url("/a"), silent.url("/b")}}), "неизвестен");
  // Each service has its own 3 s and they are asked in turn, about 6 s together; a limit shared by
  // both would end near 3 s.
  EXPECT_GT(watch.seconds(), 5.5);
  EXPECT_LT(watch.seconds(), 14.0);
}

}  // namespace
}  // namespace checker
