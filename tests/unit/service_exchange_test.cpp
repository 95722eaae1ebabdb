// The redirect rules of the service exchanges, on a fake HTTP exchange.
#include "service/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace checker {
namespace {

using namespace std::chrono_literals;
using platform::HTTPHeader;
using platform::HTTPRequest;
using platform::HTTPResponse;

// Answers every request with what answer returns for it and keeps the
// requests in order.
struct FakeHTTP {
  // Must be set before run is called, because calling an empty std::function throws. It sees the
  // whole request, so a case can choose its answer by URL.
  std::function<HTTPResponse(const HTTPRequest&)> Answer;
  // Each request is added before its answer is made, so the size is the number of requests sent,
  // including the one that got the final answer.
  std::vector<HTTPRequest> Seen;

  // The lambda puts this fake in the place of the real exchange. It always returns Error::none(),
  // so an Err in the result comes from the redirect code itself.
  Result<HTTPResponse> run(HTTPRequest request, RedirectRule rule) {
    // The fake answers at once and ignores the time point it is given, so five seconds only keeps
    // the deadline from ending a chain.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    return exchangeFollowingRedirects(
        std::move(request), rule, deadline,
        [this](const HTTPRequest& sent, platform::TimePoint) -> Result<HTTPResponse> {
          Seen.push_back(sent);
          return {Answer(sent), Error::none()};
        });
  }
};

// No location leaves the header out, while an empty string adds a Location header with an empty
// value; the two are separate cases below. The status is repeated in the body so that a test can
// tell which response it got back.
HTTPResponse answer(int status, std::optional<std::string> location = std::nullopt) {
  HTTPResponse response;
  response.Status = status;
  if (location) response.Headers.push_back({"Location", *location});
  response.Body = "answer of " + std::to_string(status);
  return response;
}

HTTPRequest post(const std::string& url, const std::string& body) {
  HTTPRequest request;
  request.Method = "POST";
  request.URL = url;
  // The lower-case content-type checks that the redirect code finds the field whatever its case.
  // X-Keep stands for a header that has nothing to do with the body and must survive a redirect.
  request.Headers = {{"content-type", "text/plain"}, {"X-Keep", "1"}};
  request.Body = body;
  return request;
}

// Returns every match in order, not just the first. A type added beside the old one would show as
// two values, and a dropped one as an empty list.
std::vector<std::string> values(const HTTPRequest& request, std::string_view name) {
  std::vector<std::string> found;
  for (const HTTPHeader& field : request.Headers) {
    if (equalsIgnoringASCIICase(field.Name, name)) found.push_back(field.Value);
  }
  return found;
}

// One redirect from /start to /end, judged by the second request. For example, a 302 under the
// default rule must lead to a GET with an empty body and no Content-Type, while a 307 repeats the
// POST with text/plain.
TEST(RedirectRuleTest, EachFollowedStatusUnderEachRule) {
  struct Case {
    int Status;
    RedirectRule Rule;
    const char* Method;
    const char* Body;
    std::vector<std::string> ContentType;
  } cases[] = {
      // The default rule: 301-303 turn into a GET without body or type.
      {301, RedirectRule::Default, "GET", "", {}},
      {302, RedirectRule::Default, "GET", "", {}},
      {303, RedirectRule::Default, "GET", "", {}},
      {307, RedirectRule::Default, "POST", "{\"x\":1}", {"text/plain"}},
      {308, RedirectRule::Default, "POST", "{\"x\":1}", {"text/plain"}},
      // The resend rule: the first request again, typed as JSON.
      {301, RedirectRule::ResendDocument, "POST", "{\"x\":1}", {"application/json"}},
      {302, RedirectRule::ResendDocument, "POST", "{\"x\":1}", {"application/json"}},
      {303, RedirectRule::ResendDocument, "POST", "{\"x\":1}", {"application/json"}},
      {307, RedirectRule::ResendDocument, "POST", "{\"x\":1}", {"application/json"}},
      {308, RedirectRule::ResendDocument, "POST", "{\"x\":1}", {"application/json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Status) +
                 (c.Rule == RedirectRule::Default ? " default" : " resend"));
    FakeHTTP http;
    http.Answer = [&c](const HTTPRequest& request) {
      // Only /start redirects, so a followed redirect makes exactly two requests.
      return request.URL.ends_with("/start") ? answer(c.Status, "/end") : answer(200);
    };
    Result<HTTPResponse> last = http.run(post("http://192.0.2.1/start", "{\"x\":1}"), c.Rule);
    ASSERT_FALSE(last.Err) << last.Err.text();
    EXPECT_EQ(last.Value.Status, 200);
    EXPECT_EQ(last.Value.Body, "answer of 200");
    // Has to stop the test on failure, since the second element is read next.
    ASSERT_EQ(http.Seen.size(), 2u);
    const HTTPRequest& next = http.Seen[1];
    EXPECT_EQ(next.URL, "http://192.0.2.1/end");
    EXPECT_EQ(next.Method, c.Method);
    EXPECT_EQ(next.Body, c.Body);
    EXPECT_EQ(values(next, "Content-Type"), c.ContentType);
    EXPECT_EQ(values(next, "X-Keep"), std::vector<std::string>{"1"});
  }
}

TEST(RedirectRuleTest, ResendRuleSendsTheFirstRequestAgainAfterEveryHop) {
  // A 303 turns nothing into a GET, not even after an earlier hop.
  FakeHTTP http;
  // The chain goes from /a by a 303 to /b, then by a 302 to another host and port, which answers
  // 201: three requests in all.
  http.Answer = [](const HTTPRequest& request) {
    if (request.URL.ends_with("/a")) return answer(303, "/b");
    if (request.URL.ends_with("/b")) return answer(302, "http://198.51.100.7:8080/c");
    return answer(201);
  };
  HTTPRequest first = post("http://192.0.2.1/a", "{}");
  // A method other than POST shows that the resend rule repeats the method it was given and does
  // not put in a fixed one.
  first.Method = "PUT";
  Result<HTTPResponse> last = http.run(first, RedirectRule::ResendDocument);
  ASSERT_FALSE(last.Err) << last.Err.text();
  EXPECT_EQ(last.Value.Status, 201);
  ASSERT_EQ(http.Seen.size(), 3u);
  EXPECT_EQ(http.Seen[2].URL, "http://198.51.100.7:8080/c");
  for (const HTTPRequest& sent : http.Seen) {
    EXPECT_EQ(sent.Method, "PUT");
    EXPECT_EQ(sent.Body, "{}");
  }
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
HTTPResponse chain(const HTTPRequest& request) {
  int left = std::stoi(request.URL.substr(request.URL.rfind('/') + 1));
  return left == 0 ? answer(200) : answer(302, "/hop/" + std::to_string(left - 1));
}

// A chain of N hops needs N + 1 requests, so 10 hops send 11. With 11 hops the eleventh request,
// /hop/1, is answered with one more redirect; that is over the limit, so /hop/0 is not asked for
// and the count stays at 11.
TEST(RedirectRuleTest, ChainLengthLimits) {
  struct Case {
    int Hops;
    RedirectRule Rule;
    std::size_t Sent;  // the request past the limit is never sent
    const char* Err;   // empty: the chain ends in the answer
  } cases[] = {
      {10, RedirectRule::Default, 11, ""},
      {11, RedirectRule::Default, 11, "stopped after 10 redirects"},
      // No count limit of its own: only the deadline ends a chain.
      {25, RedirectRule::ResendDocument, 26, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Hops);
    FakeHTTP http;
    http.Answer = chain;
    HTTPRequest request;
    request.URL = "http://192.0.2.1/hop/" + std::to_string(c.Hops);
    Result<HTTPResponse> last = http.run(request, c.Rule);
    // An empty expected text stands for success, so the flag and the text are checked against the
    // same field.
    EXPECT_EQ(last.Err.failed(), c.Err[0] != '\0');
    EXPECT_EQ(last.Err.text(), c.Err);
    EXPECT_EQ(http.Seen.size(), c.Sent);
    if (!last.Err) {
      EXPECT_EQ(last.Value.Status, 200);
    }
  }
}

// Two kinds of answer end a chain without an error: a redirect status whose Location is missing or
// empty, and a status that is not followed even with a Location. An empty reference resolves to
// the current address, so following it would ask for the same page again.
TEST(RedirectRuleTest, AnswersThatEndTheChainAsTheyAre) {
  struct Case {
    int Status;
    std::optional<std::string> Location;
  } cases[] = {
      {301, std::nullopt}, {302, std::nullopt}, {307, std::nullopt}, {308, ""},
      {300, "/elsewhere"}, {304, "/elsewhere"}, {305, "/elsewhere"}, {201, "/elsewhere"},
      {200, "/elsewhere"}, {404, "/elsewhere"},
  };
  for (const Case& c : cases) {
    for (RedirectRule rule : {RedirectRule::Default, RedirectRule::ResendDocument}) {
      SCOPED_TRACE(c.Status);
      FakeHTTP http;
      // Gives the same answer to every request, so a redirect followed by mistake would raise the
      // request count above one.
      http.Answer = [&c](const HTTPRequest&) { return answer(c.Status, c.Location); };
      HTTPRequest request;
      request.URL = "http://192.0.2.1/start";
      Result<HTTPResponse> last = http.run(request, rule);
      ASSERT_FALSE(last.Err) << last.Err.text();
      EXPECT_EQ(last.Value.Status, c.Status);
      EXPECT_EQ(http.Seen.size(), 1u);
    }
  }
}

// In the first case "../d/./e" replaces c, goes up past b and drops the single dot, giving /a/d/e;
// the query stays and the fragment goes. The others keep the port, change the scheme and host, or
// take over only the scheme.
TEST(RedirectRuleTest, LocationsResolvedAgainstTheRequest) {
  struct Case {
    const char* From;
    const char* Location;
    const char* To;
  } cases[] = {
      {"http://192.0.2.1/a/b/c", "../d/./e?x=1#frag", "http://192.0.2.1/a/d/e?x=1"},
      {"http://192.0.2.1:8080/a/b", "/root", "http://192.0.2.1:8080/root"},
      {"http://192.0.2.1/a", "https://198.51.100.7/x", "https://198.51.100.7/x"},
      {"https://192.0.2.1/a", "//203.0.113.5/y", "https://203.0.113.5/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Location);
    FakeHTTP http;
    http.Answer = [&c](const HTTPRequest& request) {
      return request.URL == c.From ? answer(307, c.Location) : answer(200);
    };
    HTTPRequest request;
    request.URL = c.From;
    Result<HTTPResponse> last = http.run(request, RedirectRule::Default);
    ASSERT_FALSE(last.Err) << last.Err.text();
    ASSERT_EQ(http.Seen.size(), 2u);
    EXPECT_EQ(http.Seen[1].URL, c.To);
  }
}

TEST(RedirectRuleTest, UnusableLocationIsAnExchangeError) {
  // The DEL case is split into two literals because a hex escape takes in every hex digit after
  // it, and the b would become part of it.
  const char* locations[] = {"http://ex ample/",
                             "ftp://192.0.2.1/x",
                             "/a%zz",
                             "http://192.0.2.1:99999/",
                             "/a\x7f"
                             "b",
                             "javascript:alert(1)"};
  for (const char* location : locations) {
    for (RedirectRule rule : {RedirectRule::Default, RedirectRule::ResendDocument}) {
      SCOPED_TRACE(location);
      FakeHTTP http;
      http.Answer = [location](const HTTPRequest&) { return answer(302, location); };
      Result<HTTPResponse> last = http.run(post("http://192.0.2.1/", "{}"), rule);
      EXPECT_EQ(last.Err.text(), "redirect to an unusable address");
      // The bad address is refused before anything is sent to it, under both rules.
      EXPECT_EQ(http.Seen.size(), 1u);
    }
  }
}

TEST(RedirectRuleTest, ExchangeErrorEndsTheChainWithIt) {
  int calls = 0;
  // Stands in for FakeHTTP, which cannot return an error. The first call redirects and the second
  // fails, and that error must come back with its text unchanged.
  auto failing = [&calls](const HTTPRequest& request, platform::TimePoint) -> Result<HTTPResponse> {
    if (++calls == 1) return {answer(302, "/next"), Error::none()};
    EXPECT_EQ(request.URL, "http://192.0.2.1/next");
    return {{}, Error::make("connection refused")};
  };
  HTTPRequest request;
  request.URL = "http://192.0.2.1/";
  Result<HTTPResponse> last = exchangeFollowingRedirects(
      request, RedirectRule::Default, std::chrono::steady_clock::now() + 5s, failing);
  EXPECT_EQ(last.Err.text(), "connection refused");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace checker
