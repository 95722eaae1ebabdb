// Redirect following in common code, against loopback servers.
#include "service_exchange.h"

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

platform::TimePoint in(platform::Duration d) {
  return std::chrono::steady_clock::now() + d;
}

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
    server.on("GET", "/end", answerOK);
    server.on("POST", "/end", answerOK);
    server.start();
    Result<HTTPResponse> answer = exchangeFollowingRedirects(
        post(server.base() + "/start", "{\"x\":1}"), RedirectRule::Default, in(5s));
    ASSERT_FALSE(answer.Err) << answer.Err.text();
    EXPECT_EQ(answer.Value.Status, 200);
    EXPECT_EQ(answer.Value.Body, "done");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << c.Status;
    EXPECT_EQ(seen[1].Target, "/end");
    EXPECT_EQ(seen[1].Method, c.Method) << c.Status;
    EXPECT_EQ(seen[1].Body, c.KeepsBody ? "{\"x\":1}" : "") << c.Status;
    EXPECT_EQ(seen[1].values("Content-Type").size(), c.KeepsBody ? 1u : 0u) << c.Status;
  }
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
void chain(HTTPTestServer& server) {
  server.on("GET", R"(/hop/(\d+))",
            [](const httplib::Request& request, httplib::Response& response) {
              int left = std::stoi(request.matches[1]);
              if (left == 0) {
                response.set_content("end", "text/plain");
              } else {
                test::redirect(response, 302, "/hop/" + std::to_string(left - 1));
              }
            });
}

TEST(RedirectTest, DefaultRuleFollowsTenRedirectsAndNoMore) {
  HTTPTestServer server;
  chain(server);
  server.start();
  HTTPRequest request;
  request.URL = server.base() + "/hop/10";
  Result<HTTPResponse> ten = exchangeFollowingRedirects(request, RedirectRule::Default, in(5s));
  ASSERT_FALSE(ten.Err) << ten.Err.text();
  EXPECT_EQ(ten.Value.Body, "end");
  EXPECT_EQ(server.requests().size(), 11u);

  request.URL = server.base() + "/hop/11";
  Result<HTTPResponse> eleven = exchangeFollowingRedirects(request, RedirectRule::Default, in(5s));
  EXPECT_TRUE(eleven.Err);
  EXPECT_EQ(eleven.Err.text(), "stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST(RedirectTest, ResendRuleHasNoCountLimit) {
  HTTPTestServer server;
  server.on("POST", R"(/hop/(\d+))",
            [](const httplib::Request& request, httplib::Response& response) {
              int left = std::stoi(request.matches[1]);
              if (left == 0) {
                response.set_content("end", "text/plain");
              } else {
                test::redirect(response, 303, "/hop/" + std::to_string(left - 1));
              }
            });
  server.start();
  Result<HTTPResponse> answer = exchangeFollowingRedirects(post(server.base() + "/hop/25", "{}"),
                                                           RedirectRule::ResendDocument, in(5s));
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Body, "end");
  EXPECT_EQ(server.requests().size(), 26u);
}

TEST(RedirectTest, RedirectWithoutLocationOrNotFollowedEndsWithThatAnswer) {
  HTTPTestServer server;
  server.on("GET", R"(/status/(\d+))",
            [](const httplib::Request& request, httplib::Response& response) {
              response.status = std::stoi(request.matches[1]);
              if (request.has_param("to"))
                response.set_header("Location", request.get_param_value("to"));
            });
  server.on("GET", "/elsewhere", answerOK);
  server.start();
  for (const char* path :
       {"/status/302", "/status/301", "/status/307", "/status/300?to=/elsewhere",
        "/status/304?to=/elsewhere", "/status/305?to=/elsewhere", "/status/201?to=/elsewhere"}) {
    for (RedirectRule rule : {RedirectRule::Default, RedirectRule::ResendDocument}) {
      HTTPRequest request;
      request.URL = server.base() + path;
      Result<HTTPResponse> answer = exchangeFollowingRedirects(request, rule, in(5s));
      ASSERT_FALSE(answer.Err) << path << ": " << answer.Err.text();
      EXPECT_EQ(answer.Value.Status, std::stoi(std::string(path).substr(8, 3))) << path;
    }
  }
  for (const auto& seen : server.requests()) EXPECT_NE(seen.Target, "/elsewhere");
}

TEST(RedirectTest, RelativeAndCrossServerLocations) {
  HTTPTestServer target;
  target.on("PUT", "/landing", answerOK);
  target.start();
  HTTPTestServer server;
  server.on("PUT", "/a/b/c", [](const httplib::Request&, httplib::Response& response) {
    test::redirect(response, 307, "../d/./e?x=1#frag");
  });
  server.on("PUT", "/a/d/e", [&target](const httplib::Request&, httplib::Response& response) {
    test::redirect(response, 308, target.base() + "/landing");
  });
  server.start();
  HTTPRequest request = post(server.base() + "/a/b/c", "body");
  request.Method = "PUT";
  Result<HTTPResponse> answer = exchangeFollowingRedirects(request, RedirectRule::Default, in(5s));
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Body, "done");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Target, "/a/d/e?x=1");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].Method, "PUT");
  EXPECT_EQ(target.requests()[0].Body, "body");
}

TEST(RedirectTest, UnusableLocationIsAnExchangeError) {
  const char* locations[] = {"http://ex ample/",
                             "ftp://127.0.0.1/x",
                             "/a%zz",
                             "http://127.0.0.1:99999/",
                             "/a\x7f"
                             "b",
                             "javascript:alert(1)"};
  for (const char* location : locations) {
    test::RawHTTPServer server(
        [location](test::RawConnection& connection, const test::RawRequest&, int) {
          connection.send(std::string("HTTP/1.1 302 Found\r\nLocation: ") + location +
                          "\r\nContent-Length: 0\r\n\r\n");
        });
    for (RedirectRule rule : {RedirectRule::Default, RedirectRule::ResendDocument}) {
      Result<HTTPResponse> answer =
          exchangeFollowingRedirects(post(server.url("/"), "{}"), rule, in(5s));
      EXPECT_TRUE(answer.Err) << location;
      EXPECT_EQ(answer.Err.text(), "redirect to an unusable address") << location;
    }
    EXPECT_EQ(server.requests().size(), 2u) << location;
  }
}

}  // namespace
}  // namespace checker
