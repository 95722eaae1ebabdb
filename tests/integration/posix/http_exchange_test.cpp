// The platform's HTTP exchange against loopback servers: what it sends, what
// it returns, and how each fault of a server ends.
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "posix/http_test_server.h"
#include "posix/raw_http_server.h"

namespace checker::platform {
namespace {

using namespace std::chrono_literals;
using test::HTTPTestServer;
using test::RawConnection;
using test::RawHTTPServer;
using test::RawRequest;

// Each test starts a server on loopback, sends requests through httpExchange and checks the two
// places where a failure can show. Err on the result means that no complete set of headers
// arrived. BodyErr inside the value means that status and headers are good but the body broke off,
// and the bytes read until then are kept. HTTPTestServer answers like a normal server and records
// what it received, while RawHTTPServer lets a handler write exact bytes, stall or reset.
// Deadlines are points on the steady clock, so they are computed right at the call.
TimePoint in(Duration d) {
  return std::chrono::steady_clock::now() + d;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Method, body and body limit keep their defaults. The tests that register only a GET handler
// depend on GET being the default method.
HTTPRequest get(const std::string& url) {
  HTTPRequest request;
  request.URL = url;
  return request;
}

TEST(HTTPExchangeTest, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  HTTPTestServer server;
  server.on("GET", "/x", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_header("X-Test", "  padded value ");
    response.set_content("not here", "text/plain");
  });
  server.start();
  Result<HTTPResponse> answer = httpExchange(get(server.base() + "/x"), in(5s));
  // A 404 is an answer like any other: Err stays unset and the status is handed on.
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 404);
  // Lookup ignores case, the blanks around the value are stripped, and an absent header gives a
  // null pointer, hence the check before it is dereferenced.
  ASSERT_NE(answer.Value.header("x-TEST"), nullptr);
  EXPECT_EQ(*answer.Value.header("x-test"), "padded value");
  EXPECT_EQ(answer.Value.header("Location"), nullptr);
  EXPECT_EQ(answer.Value.Body, "not here");
  EXPECT_FALSE(answer.Value.BodyErr);
}

TEST(HTTPExchangeTest, SendsMethodBodyAndHeadersAsGiven) {
  HTTPTestServer server;
  auto ok = [](const httplib::Request&, httplib::Response& response) { response.status = 200; };
  server.on("POST", "/post", ok);
  server.on("PUT", "/put", ok);
  server.start();

  // Past 1 MiB libcurl would otherwise ask "Expect: 100-continue" and wait.
  const std::string big(2 * 1024 * 1024, 'b');
  // The last two rows are the edge cases: an empty POST must still carry Content-Length: 0, and a
  // request given no Content-Type must not gain one.
  struct Case {
    const char* Method;
    const char* Path;
    std::string Body;
    bool WithType;
  } cases[] = {{"POST", "/post", "{\"a\":1}", true},
               {"PUT", "/put", "{\"b\":2}", true},
               {"POST", "/post", big, true},
               {"POST", "/post", "", true},
               {"PUT", "/put", "raw", false}};
  for (const Case& c : cases) {
    HTTPRequest request;
    request.Method = c.Method;
    request.URL = server.base() + c.Path;
    if (c.WithType) request.Headers.push_back({"Content-Type", "application/json"});
    request.Body = c.Body;
    Result<HTTPResponse> answer = httpExchange(request, in(10s));
    ASSERT_FALSE(answer.Err) << answer.Err.text();
    test::RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.Method, c.Method);
    EXPECT_EQ(seen.Body, c.Body);
    // values() gives a list, so comparing it with a list of one also catches a header sent twice.
    // For the 2 MiB body the expected text is 2097152.
    EXPECT_EQ(seen.values("Content-Length"),
              std::vector<std::string>{std::to_string(c.Body.size())});
    EXPECT_EQ(seen.values("Content-Type"), c.WithType ? std::vector<std::string>{"application/json"}
                                                      : std::vector<std::string>{});
    EXPECT_TRUE(seen.values("Expect").empty());
  }
  // One recorded request per case: nothing was sent twice.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(HTTPExchangeTest, NeverFollowsARedirect) {
  HTTPTestServer server;
  server.on("GET", "/from", [](const httplib::Request&, httplib::Response& response) {
    test::redirect(response, 302, "/to");
  });
  // This handler is there to expose a followed redirect, which would show as status 200 and a
  // second recorded request.
  server.on("GET", "/to", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("arrived", "text/plain");
  });
  server.start();
  Result<HTTPResponse> answer = httpExchange(get(server.base() + "/from"), in(5s));
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 302);
  ASSERT_NE(answer.Value.header("Location"), nullptr);
  EXPECT_EQ(*answer.Value.header("Location"), "/to");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPExchangeTest, BodyLimitFailsTheReadAndKeepsTheFirstBytes) {
  HTTPTestServer server;
  // The digits in the path choose the body size, so one handler serves every row below.
  server.on("GET", R"(/size/(\d+))",
            [](const httplib::Request& request, httplib::Response& response) {
              response.set_content(std::string(std::stoul(request.matches[1]), 'x'), "text/plain");
            });
  server.start();
  // The limit is inclusive: 1024 bytes under a limit of 1024 pass, 1025 fail. A limit of 0 means
  // no body at all, not "unlimited", so even one byte fails.
  struct Case {
    std::size_t Size;
    std::size_t Limit;
    bool Fails;
  } cases[] = {{kHTTPBodyLimit, kHTTPBodyLimit, false},
               {kHTTPBodyLimit + 1, kHTTPBodyLimit, true},
               {8 * 1024 * 1024, kHTTPBodyLimit, true},
               {1024, 1024, false},
               {1025, 1024, true},
               {0, 0, false},
               {1, 0, true}};
  for (const Case& c : cases) {
    HTTPRequest request = get(server.base() + "/size/" + std::to_string(c.Size));
    request.MaxBodyBytes = c.Limit;
    Result<HTTPResponse> answer = httpExchange(request, in(10s));
    // Going over the limit does not fail the exchange: the status is still there and only BodyErr
    // is set.
    ASSERT_FALSE(answer.Err) << answer.Err.text();
    EXPECT_EQ(answer.Value.Status, 200);
    EXPECT_EQ(static_cast<bool>(answer.Value.BodyErr), c.Fails) << c.Size << "/" << c.Limit;
    // With 1025 bytes and a limit of 1024 the body holds 1024: it is filled up to the limit, not
    // dropped.
    EXPECT_EQ(answer.Value.Body.size(), std::min(c.Size, c.Limit)) << c.Size << "/" << c.Limit;
  }
}

TEST(HTTPExchangeTest, CutOrResetBodyIsAFailedReadWithTheBytesRead) {
  for (bool reset : {false, true}) {
    RawHTTPServer server([reset](RawConnection& connection, const RawRequest&, int) {
      // 100 bytes are promised and 10 sent, so the client can tell that 90 are missing, even when
      // the connection ends without a reset.
      connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      // Gives the client time to read the ten bytes, since a reset may throw away data still on
      // its way.
      connection.pause(50ms);
      if (reset) connection.reset();
    });
    Result<HTTPResponse> answer = httpExchange(get(server.url("/")), in(5s));
    ASSERT_FALSE(answer.Err) << answer.Err.text();
    EXPECT_EQ(answer.Value.Status, 200);
    EXPECT_TRUE(answer.Value.BodyErr) << "reset " << reset;
    EXPECT_FALSE(answer.Value.BodyErr.text().empty());
    EXPECT_EQ(answer.Value.Body, "0123456789");
  }
}

TEST(HTTPExchangeTest, DeadlineEndsASlowBodyKeepingTheBytesRead) {
  RawHTTPServer server([](RawConnection& connection, const RawRequest&, int) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    // The server stays silent far longer than the client's 1 s, so only the deadline can end the
    // read.
    connection.pause(20s);
  });
  auto start = std::chrono::steady_clock::now();
  Result<HTTPResponse> answer = httpExchange(get(server.url("/")), in(1s));
  double took = secondsSince(start);
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_TRUE(answer.Value.BodyErr);
  EXPECT_EQ(answer.Value.Body, "first");
  // The lower bound shows that the client waited for its deadline instead of giving up early, the
  // upper one that it did not sit through the 20 s pause.
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 5.0);
}

TEST(HTTPExchangeTest, DeadlineBeforeTheHeadersIsNoAnswer) {
  // Silence, and headers cut in the middle of a name. In the second case the 200 has already
  // arrived, yet without the end of the headers it does not count as an answer.
  for (const char* sent : {"", "HTTP/1.1 200 OK\r\nContent-Le"}) {
    RawHTTPServer server([sent](RawConnection& connection, const RawRequest&, int) {
      connection.send(sent);
      connection.pause(20s);
    });
    auto start = std::chrono::steady_clock::now();
    Result<HTTPResponse> answer = httpExchange(get(server.url("/")), in(1s));
    double took = secondsSince(start);
    EXPECT_TRUE(answer.Err);
    EXPECT_FALSE(answer.Err.text().empty());
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 5.0);
  }
}

TEST(HTTPExchangeTest, PassedDeadlineSendsNothing) {
  HTTPTestServer server;
  server.on("GET", "/", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  // The deadline is already 1 ms in the past. The server is up and would answer, so the empty
  // request list shows that nothing was sent.
  Result<HTTPResponse> answer =
      httpExchange(get(server.base() + "/"), std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(answer.Err);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HTTPExchangeTest, NoAnswerCases) {
  RawHTTPServer garbage([](RawConnection& connection, const RawRequest&, int) {
    connection.send("hello there\r\n\r\n");
  });
  RawHTTPServer closes([](RawConnection&, const RawRequest&, int) {});
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/";
  // In order: a port nobody listens on, bytes that are not HTTP, a handler that sends nothing, a
  // scheme other than HTTP, and text that is no URL.
  for (const std::string& url : {refused, garbage.url("/"), closes.url("/"),
                                 std::string("ftp://127.0.0.1/"), std::string("not a url")}) {
    auto start = std::chrono::steady_clock::now();
    Result<HTTPResponse> answer = httpExchange(get(url), in(5s));
    EXPECT_TRUE(answer.Err) << url;
    EXPECT_FALSE(answer.Err.text().empty()) << url;
    // 4 s is below the 5 s deadline, so each case must end through its own fault and not by
    // running out of time.
    EXPECT_LT(secondsSince(start), 4.0) << url;
  }
}

TEST(HTTPExchangeTest, InterimAnswerIsSkipped) {
  RawHTTPServer server([](RawConnection& connection, const RawRequest&, int) {
    // Both answers go out in one write, so the client has to find the border between them itself.
    // Neither the status nor the headers of the 100 may leak into the final result.
    connection.send(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Final: 2\r\nContent-Length: 2\r\n\r\nok");
  });
  HTTPRequest request = get(server.url("/"));
  request.Method = "POST";
  request.Body = "{}";
  Result<HTTPResponse> answer = httpExchange(request, in(5s));
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  EXPECT_EQ(answer.Value.Status, 201);
  EXPECT_EQ(answer.Value.header("X-Interim"), nullptr);
  EXPECT_NE(answer.Value.header("X-Final"), nullptr);
  EXPECT_EQ(answer.Value.Body, "ok");
}

TEST(HTTPExchangeTest, UntrustedCertificateIsNoAnswer) {
  HTTPTestServer server(CHECKER_TEST_FIXTURES "/tls/self_signed.crt",
                        CHECKER_TEST_FIXTURES "/tls/self_signed.key");
  server.on("GET", "/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("secret", "text/plain");
  });
  server.start();
  Result<HTTPResponse> answer = httpExchange(get(server.base() + "/"), in(5s));
  EXPECT_TRUE(answer.Err);
  EXPECT_NE(answer.Err.text().find("certificate"), std::string::npos) << answer.Err.text();
  // The certificate is refused during the TLS handshake, before any HTTP request goes out, so the
  // server has recorded none.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace checker::platform
