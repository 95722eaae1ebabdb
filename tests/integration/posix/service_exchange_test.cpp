// Redirect following through the real HTTP stack, against loopback servers:
// what goes over the wire after a redirect, and Location bytes as they
// arrive. The rule tables themselves are unit tests on a fake exchange.
#include "service/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "posix/http_test_server.h"
#include "posix/raw_http_server.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using platform::HTTPRequest;
using platform::HTTPResponse;
using test::HTTPTestServer;

// Turns a span into the absolute time limit the exchange takes; called anew for each exchange, so
// none inherits time already spent.
platform::TimePoint in(platform::Duration d) {
  return std::chrono::steady_clock::now() + d;
}

// Carries both a body and a Content-Type, so a test can see whether a redirect keeps or drops the
// two together.
HTTPRequest post(const std::string& url, const std::string& body) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = url;
  request.Headers.push_back({"Content-Type", "application/json"});
  request.Body = body;
  return request;
}

void answerOK(const httplib::Request&, httplib::Response& response) {
  response.set_content("done", "text/plain");
}

// After 301, 302 and 303 a POST goes on as a GET without its body; 307 and 308 repeat the method
// and body unchanged.
TEST(RedirectTest, DefaultRuleTurns301To303IntoAGetWithoutBody) {
  struct Case {
    int Status;
    const char* Method;
    bool KeepsBody;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  for (const Case& c : cases) {
    HTTPTestServer server;
    server.on("POST", "/start", [&c](const httplib::Request&, httplib::Response& response) {
      test::redirect(response, c.Status, "/end");
    });
    // Both methods are served at /end, so a wrong choice shows up in the recorded request instead
    // of as a 404.
    server.on("GET", "/end", answerOK);
    server.on("POST", "/end", answerOK);
    server.start();
    Result<HTTPResponse> answer = exchangeFollowingRedirects(
        post(server.base() + "/start", "{\"x\":1}"), RedirectRule::Default, in(5s));
    ASSERT_FALSE(answer.Err) << answer.Err.text();
    EXPECT_EQ(answer.Value.Status, 200);
    EXPECT_EQ(answer.Value.Body, "done");
    auto seen = server.requests();
    // The first entry is the request to /start, the second the one made after the redirect.
    ASSERT_EQ(seen.size(), 2u) << c.Status;
    EXPECT_EQ(seen[1].Target, "/end");
    EXPECT_EQ(seen[1].Method, c.Method) << c.Status;
    EXPECT_EQ(seen[1].Body, c.KeepsBody ? "{\"x\":1}" : "") << c.Status;
    // The header describes the body, so it has to go when the body goes.
    EXPECT_EQ(seen[1].values("Content-Type").size(), c.KeepsBody ? 1u : 0u) << c.Status;
  }
}

TEST(RedirectTest, RelativeAndCrossServerLocations) {
  HTTPTestServer target;
  target.on("PUT", "/landing", answerOK);
  target.start();
  HTTPTestServer server;
  server.on("PUT", "/a/b/c", [](const httplib::Request&, httplib::Response& response) {
    // Resolved against /a/b/c this gives /a/b/../d/./e, which reduces to /a/d/e; the query stays,
    // and the fragment is never sent to a server.
    test::redirect(response, 307, "../d/./e?x=1#frag");
  });
  server.on("PUT", "/a/d/e", [&target](const httplib::Request&, httplib::Response& response) {
    // The second hop is an absolute address on another server, so one exchange covers both forms
    // of Location.
    test::redirect(response, 308, target.base() + "/landing");
  });
  server.start();
  HTTPRequest request = post(server.base() + "/a/b/c", "body");
  // PUT instead of POST shows that 307 and 308 keep whatever method came in.
  request.Method = "PUT";
  Result<HTTPResponse> answer = exchangeFollowingRedirects(request, RedirectRule::Default, in(5s));
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Body, "done");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Target, "/a/d/e?x=1");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].Method, "PUT");
  // The body has survived two redirects and a change of server.
  EXPECT_EQ(target.requests()[0].Body, "body");
}

// One location has a space in its host, the other a DEL byte in its path. The second literal is
// split because b is a hex digit and would otherwise be read as part of the escape.
TEST(RedirectTest, UnusableLocationIsAnExchangeError) {
  // Bytes no URL may hold reach the rules as they were sent.
  const char* locations[] = {"http://ex ample/",
                             "/a\x7f"
                             "b"};
  for (const char* location : locations) {
    test::RawHTTPServer server(
        [location](test::RawConnection& connection, const test::RawRequest&, int) {
          // Written by hand on a raw connection so the Location bytes go out exactly as given.
          connection.send(std::string("HTTP/1.1 302 Found\r\nLocation: ") + location +
                          "\r\nContent-Length: 0\r\n\r\n");
        });
    // Both rules must refuse the address with the same error, whatever they would do with a usable
    // one.
    for (RedirectRule rule : {RedirectRule::Default, RedirectRule::ResendDocument}) {
      Result<HTTPResponse> answer =
          exchangeFollowingRedirects(post(server.url("/"), "{}"), rule, in(5s));
      EXPECT_TRUE(answer.Err) << location;
      EXPECT_EQ(answer.Err.text(), "redirect to an unusable address") << location;
    }
    // One request for each rule: had the path with the DEL byte been followed, it would have come
    // back to this same server and raised the count.
    EXPECT_EQ(server.requests().size(), 2u) << location;
  }
}

}  // namespace
}  // namespace checker
