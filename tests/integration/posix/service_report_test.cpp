// Report create and update against a loopback report service.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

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

ServiceSettings settingsFor(const std::string& base) {
  return {base, {"", ""}};
}

}  // namespace

// Readable failure messages.
static void PrintTo(const ReportReceipt& receipt, std::ostream* out) {
  *out << "{ID \"" << receipt.ID << "\", Key \"" << receipt.Key << "\", URL \"" << receipt.URL
       << "\"}";
}

namespace {

// Tests send one copy and compare the received body with writeReport() of another, so the content
// must be the same on every call. That is why the timestamp is a fixed string and not the current
// time.
Report sampleReport() {
  Report report = reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = "203.0.113.9";
  ServerCheck check;
  // Cyrillic letters, angle brackets, an ampersand and quotes put the document's escaping to work.
  // They also make its length in bytes differ from its length in characters.
  check.Name = "Сервер <1> & \"co\"";
  check.Host = "192.0.2.10";
  check.Port = 27015;
  // The three results differ in shape on purpose: true with a number, false with an error text,
  // and true with neither.
  check.ICMP = {true, 12, ""};
  check.TCP = {false, 0, "нет ответа"};
  check.UDP = {true, 0, ""};
  // One hop that answered and one lost hop without an address, so both forms pass through the
  // document.
  check.ICMPTrace = {{1, "198.51.100.1", "", 3, false}, {2, "", "", 0, true}};
  check.TCPTrace = check.ICMPTrace;
  report.Servers.push_back(check);
  return report;
}

// A complete receipt. Tests that expect a failure send it too, so that an empty result there
// cannot be blamed on a body that was unreadable.
const char kReceipt[] = R"({"id":"R-42","key":"K-42","url":"http://127.0.0.1/r/R-42"})";

// What every request of a create or update chain must carry.
void expectDocument(const test::RecordedRequest& seen, const char* method,
                    const std::string& body) {
  EXPECT_EQ(seen.Method, method);
  EXPECT_EQ(seen.Body, body);
  // values() is compared with a list of one element, which fails on a missing header and on a
  // repeated one alike.
  EXPECT_EQ(seen.values("Content-Type"), std::vector<std::string>{"application/json"});
  // std::string::size() counts bytes, as Content-Length does, so the Cyrillic text in the sample
  // needs no special care.
  EXPECT_EQ(seen.values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
}

TEST(SendReportTest, CreatePostsTheDocumentAndReadsTheReceipt) {
  HTTPTestServer server;
  server.on("POST", "/api/report", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kReceipt, "application/json");
  });
  server.start();
  Result<ReportReceipt> receipt = sendReport(settingsFor(server.base()), sampleReport());
  ASSERT_FALSE(receipt.Err) << receipt.Err.text();
  // The extra parentheses stop the preprocessor from taking the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(receipt.Value, (ReportReceipt{"R-42", "K-42", "http://127.0.0.1/r/R-42"}));
  ASSERT_EQ(server.requests().size(), 1u);
  expectDocument(server.requests()[0], "POST", writeReport(sampleReport()));
  EXPECT_EQ(server.requests()[0].Target, "/api/report");
}

// Only 200 means success for a create. Even 201 and 202 with a good receipt must give an error and
// leave the receipt empty.
TEST(SendReportTest, StatusOtherThan200FailsWithoutReadingTheReceipt) {
  for (int status : {201, 202, 204, 400, 404, 500, 503}) {
    HTTPTestServer server;
    server.on("POST", "/api/report",
              [status](const httplib::Request&, httplib::Response& response) {
                response.status = status;
                // A 204 answer has no body by definition, so the receipt is left out for that
                // status alone.
                if (status != 204) response.set_content(kReceipt, "application/json");
              });
    server.start();
    Result<ReportReceipt> receipt = sendReport(settingsFor(server.base()), sampleReport());
    ASSERT_TRUE(receipt.Err) << status;
    // The error text is the word and the number, for example "статус 503".
    EXPECT_EQ(receipt.Err.text(), "статус " + std::to_string(status));
    EXPECT_EQ(receipt.Value, ReportReceipt{});
  }
}

// Once the service has answered 200 the report counts as sent, and the receipt is read as far as
// it can be. An unreadable one must not turn into an error.
TEST(SendReportTest, Status200WithoutAReceiptStillSucceeds) {
  struct Case {
    std::string Body;
    // Members are read one by one. A numeric id leaves ID empty while key and url are still taken,
    // a missing url leaves URL empty, and text after the closing brace is ignored.
    ReportReceipt Expected;
  } cases[] = {
      {"", {}},
      {"<html>ok</html>", {}},
      {R"({"id":"A","key":"B"})", {"A", "B", ""}},
      {R"({"id":7,"key":"B","url":"U"})", {"", "B", "U"}},
      {std::string(kReceipt) + " trailing <html>", {"R-42", "K-42", "http://127.0.0.1/r/R-42"}},
  };
  for (const Case& c : cases) {
    HTTPTestServer server;
    // Holding the case by reference works because the server is destroyed at the end of the same
    // loop pass, before c moves on.
    server.on("POST", "/api/report", [&c](const httplib::Request&, httplib::Response& response) {
      response.set_content(c.Body, "application/json");
    });
    server.start();
    Result<ReportReceipt> receipt = sendReport(settingsFor(server.base()), sampleReport());
    EXPECT_FALSE(receipt.Err) << c.Body;
    EXPECT_EQ(receipt.Value, c.Expected) << c.Body;
  }
}

// HTTP clients commonly change a POST into a GET on 301, 302 and 303. That would lose the report,
// so all five codes must repeat the POST with the same body.
TEST(SendReportTest, EveryRedirectResendsTheSameDocument) {
  const std::string document = writeReport(sampleReport());
  for (int status : {301, 302, 303, 307, 308}) {
    HTTPTestServer server;
    server.on("POST", "/api/report",
              [status](const httplib::Request&, httplib::Response& response) {
                test::redirect(response, status, "/api/v2/report");
                // A redirect may carry a body of its own. This one looks like a receipt, so
                // reading it by mistake would show up as the ID "wrong".
                response.set_content(R"({"id":"wrong","key":"wrong"})", "application/json");
              });
    server.on("POST", "/api/v2/report", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kReceipt, "application/json");
    });
    server.start();
    Result<ReportReceipt> receipt = sendReport(settingsFor(server.base()), sampleReport());
    ASSERT_FALSE(receipt.Err) << status << ": " << receipt.Err.text();
    EXPECT_EQ(receipt.Value.ID, "R-42") << status;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    expectDocument(seen[0], "POST", document);
    expectDocument(seen[1], "POST", document);
    EXPECT_EQ(seen[1].Target, "/api/v2/report");
  }
}

// Without a Location there is nothing to follow, so the 302 is reported like any other status that
// is not 200.
TEST(SendReportTest, RedirectWithoutLocationIsItsStatus) {
  HTTPTestServer server;
  server.on("POST", "/api/report",
            [](const httplib::Request&, httplib::Response& response) { response.status = 302; });
  server.start();
  Result<ReportReceipt> receipt = sendReport(settingsFor(server.base()), sampleReport());
  ASSERT_TRUE(receipt.Err);
  EXPECT_EQ(receipt.Err.text(), "статус 302");
}

// Four failures that leave no final status: a refused connection, a redirect to an unusable
// address, a certificate the client rejects and a base without a host. Each must give the client's
// own error text.
TEST(SendReportTest, NoAnswerGivesTheClientsError) {
  RawHTTPServer garbage([](RawConnection& connection, const RawRequest&, int) {
    // The space in the host name makes the target unusable, so the call fails while following the
    // redirect and must not report "статус 307".
    connection.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://a b/\r\n\r\n");
  });
  // The certificate is self-signed, so verification fails during the TLS handshake, before any
  // request is sent. The empty request log checked at the end confirms that the report never left
  // the client. The paths are joined at compile time, which needs CHECKER_TEST_FIXTURES to be a
  // string literal.
  HTTPTestServer tls(CHECKER_TEST_FIXTURES "/tls/self_signed.crt",
                     CHECKER_TEST_FIXTURES "/tls/self_signed.key");
  tls.on("POST", "/api/report", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kReceipt, "application/json");
  });
  tls.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort());
  for (const std::string& base : {refused, garbage.url(), tls.base(), std::string("http://")}) {
    Result<ReportReceipt> receipt = sendReport(settingsFor(base), sampleReport());
    ASSERT_TRUE(receipt.Err) << base;
    EXPECT_FALSE(receipt.Err.text().empty());
    // With position 0, rfind() can match only at the very start, so npos means that the text does
    // not begin with the status word.
    EXPECT_EQ(receipt.Err.text().rfind("статус", 0), std::string::npos) << receipt.Err.text();
    EXPECT_EQ(receipt.Value, ReportReceipt{});
  }
  EXPECT_TRUE(tls.requests().empty());
}

// Loading the server list stops after ten redirects, but a create has only its ten-second limit.
// When that runs out on the way, no final answer exists and the call must fail.
TEST(SendReportTest, EndlessRedirectsEndAtTenSecondsWithTheTimeLimitError) {
  RawHTTPServer endless([](RawConnection& connection, const RawRequest& request, int index) {
    (void)request;
    connection.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/report/" +
                    std::to_string(index) + "\r\nContent-Length: 0\r\n\r\n");
  });
  test::Stopwatch watch;
  Result<ReportReceipt> receipt = sendReport(settingsFor(endless.url()), sampleReport());
  // Taken before the checks, so that their own work is not measured.
  double took = watch.seconds();
  ASSERT_TRUE(receipt.Err);
  // libcurl says "Timeout was reached" or "... timed out after N milliseconds ...".
  const std::string& text = receipt.Err.text();
  EXPECT_TRUE(text.find("Timeout") != std::string::npos ||
              text.find("timed out") != std::string::npos)
      << text;
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 20.0);
  auto seen = endless.requests();
  ASSERT_GT(seen.size(), 20u);  // no count limit of its own
  for (const RawRequest& request : seen) EXPECT_EQ(request.Method, "POST");
  // The document must still be whole in the last request of a long chain, not just in the first
  // few.
  EXPECT_EQ(seen.back().Body, writeReport(sampleReport()));
}

// The answer promises 300 bytes and closes early, inside the url string. The finished id and key
// are kept, while URL stays empty rather than holding half an address. A cut server list, by
// contrast, is dropped altogether.
TEST(SendReportTest, CutReceiptKeepsTheMembersReadBeforeTheCut) {
  RawHTTPServer cut([](RawConnection& connection, const RawRequest&, int) {
    connection.send(
        "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n"
        R"({"id":"R-1","key":"K-1","url":"http://127.0.0.1/r/R)");
  });
  Result<ReportReceipt> receipt = sendReport(settingsFor(cut.url()), sampleReport());
  ASSERT_FALSE(receipt.Err) << receipt.Err.text();
  EXPECT_EQ(receipt.Value, (ReportReceipt{"R-1", "K-1", ""}));
}

// Here the time limit and not a closed connection ends the read, in the middle of the second
// member's name. The 200 had already arrived, so this is still a success, with only ID filled.
TEST(SendReportTest, SlowReceiptEndsAtTenSecondsKeepingWhatWasRead) {
  RawHTTPServer slow([](RawConnection& connection, const RawRequest&, int) {
    connection.send(
        "HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n"
        R"({"id":"R-2","ke)");
    connection.pause(30s);
  });
  test::Stopwatch watch;
  Result<ReportReceipt> receipt = sendReport(settingsFor(slow.url()), sampleReport());
  double took = watch.seconds();
  ASSERT_FALSE(receipt.Err) << receipt.Err.text();
  EXPECT_EQ(receipt.Value, (ReportReceipt{"R-2", "", ""}));
  EXPECT_GT(took, 9.5);
  EXPECT_LT(took, 20.0);
}

// The test gets no result from updateReport(), so the recorded request is the only evidence.
// Exactly one request under 404 and 500 shows that an error status is not retried.
TEST(UpdateReportTest, PutsTheDocumentUnderTheKeyWhateverTheAnswer) {
  for (int status : {200, 204, 404, 500}) {
    HTTPTestServer server;
    // The pattern accepts any key, so a wrongly built path still reaches the log and fails at the
    // Target check with a readable message.
    server.on("PUT", "/api/report/.*",
              [status](const httplib::Request&, httplib::Response& response) {
                response.status = status;
                response.set_content("ignored", "text/plain");
              });
    server.start();
    updateReport(settingsFor(server.base()), "K-42", sampleReport());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Target, "/api/report/K-42");
    expectDocument(seen[0], "PUT", writeReport(sampleReport()));
  }
}

// Characters that may stand in a path segment pass unchanged, and the rest is percent-encoded byte
// by byte. A slash becomes %2F, so "../../admin" cannot climb to another path, and the letter "к",
// bytes D0 BA in UTF-8, becomes %D0%BA.
TEST(UpdateReportTest, KeyStandsAsOnePathSegment) {
  struct Case {
    const char* Key;
    const char* Target;  // nullptr: nothing is sent
  } cases[] = {
      {"abc123_-.~", "/api/report/abc123_-.~"},
      {"k:@!$&'()*+,;=", "/api/report/k:@!$&'()*+,;="},
      {"../../admin", "/api/report/..%2F..%2Fadmin"},
      {"a?b#c", "/api/report/a%3Fb%23c"},
      {"50%", "/api/report/50%25"},
      {"a b\r\nX: y", "/api/report/a%20b%0D%0AX:%20y"},
      {"ключ", "/api/report/%D0%BA%D0%BB%D1%8E%D1%87"},
      {".", nullptr},
      {"..", nullptr},
  };
  HTTPTestServer server;
  // The route sees the decoded path, line breaks included.
  server.on("PUT", R"(/api/report/[\s\S]*)", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  // One server handles all the cases and its log keeps growing, so the expected size is carried
  // from case to case.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    updateReport(settingsFor(server.base()), c.Key, sampleReport());
    auto seen = server.requests();
    // The keys "." and ".." hold nothing to encode, yet as a whole segment they mean a step in the
    // path. No request may go out for them, so the count must stay as it was.
    if (c.Target == nullptr) {
      EXPECT_EQ(seen.size(), sent) << c.Key;
      continue;
    }
    ASSERT_EQ(seen.size(), ++sent) << c.Key;
    EXPECT_EQ(seen.back().Target, c.Target);
  }
}

// As with a create, no redirect code may change the method: the second request must be a PUT with
// the full document.
TEST(UpdateReportTest, RedirectIsResentAsPUT) {
  for (int status : {301, 302, 303, 307, 308}) {
    HTTPTestServer server;
    server.on("PUT", "/api/report/K",
              [status](const httplib::Request&, httplib::Response& response) {
                test::redirect(response, status, "/moved/K");
              });
    server.on("PUT", "/moved/K", [](const httplib::Request&, httplib::Response&) {});
    server.start();
    updateReport(settingsFor(server.base()), "K", sampleReport());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u) << status;
    EXPECT_EQ(seen[1].Target, "/moved/K");
    expectDocument(seen[1], "PUT", writeReport(sampleReport()));
  }
}

// The answer promises 100 bytes and sends 4. Once the status is known the update is done, so the
// call must return well inside its ten-second limit. The unfinished body must not count as a
// missing answer either, which would cause a resend.
TEST(UpdateReportTest, AnswerBodyIsNotWaitedFor) {
  RawHTTPServer slow([](RawConnection& connection, const RawRequest&, int) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    connection.pause(30s);
  });
  test::Stopwatch watch;
  updateReport(settingsFor(slow.url()), "K", sampleReport());
  EXPECT_LT(watch.seconds(), 5.0);
  EXPECT_EQ(slow.requests().size(), 1u);
}

// Serves an update: 200 and no body.
void answerOK(RawConnection& connection) {
  connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// An update is sent a second time only if the first request got no answer of any kind, and then
// once at most. Any answer, even a 500 or a redirect, rules the resend out.
TEST(UpdateReportTest, UnansweredUpdateGoesOnceMoreUnchanged) {
  using Serve = std::function<void(RawConnection&, int index)>;
  struct Case {
    const char* What;
    // The index is 0 for the first connection. A script that returns without sending anything
    // leaves its connection closed unanswered.
    Serve Script;
    std::vector<std::string> Targets;  // the requests the service sees
  } cases[] = {
      {"first connection closed unanswered",
       [](RawConnection& c, int index) {
         if (index > 0) answerOK(c);
       },
       {"/api/report/K", "/api/report/K"}},
      {"first connection reset",
       [](RawConnection& c, int index) {
         if (index == 0)
           c.reset();
         else
           answerOK(c);
       },
       {"/api/report/K", "/api/report/K"}},
      {"every connection closed unanswered: one resend, no more",
       [](RawConnection&, int) {},
       {"/api/report/K", "/api/report/K"}},
      {"answered 500: heard, not sent again",
       [](RawConnection& c, int) {
         c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
       },
       {"/api/report/K"}},
      {"a redirect answered, its target unanswered: not sent again",
       [](RawConnection& c, int index) {
         // The request to /moved/K gets no answer, but the 307 was already heard. The two requests
         // seen are therefore the original and its redirect, not a resend.
         if (index == 0) c.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved/K\r\n\r\n");
       },
       {"/api/report/K", "/moved/K"}},
  };
  const std::string document = writeReport(sampleReport());
  for (const Case& c : cases) {
    RawHTTPServer service([&c](RawConnection& connection, const RawRequest&, int index) {
      c.Script(connection, index);
    });
    updateReport(settingsFor(service.url()), "K", sampleReport());
    std::vector<RawRequest> seen = service.requests();
    // This must be an ASSERT: the loop below indexes Targets by the position in seen, so unequal
    // sizes could read past its end.
    ASSERT_EQ(seen.size(), c.Targets.size()) << c.What;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].Method, "PUT") << c.What;
      EXPECT_EQ(seen[i].Target, c.Targets[i]) << c.What;
      EXPECT_EQ(seen[i].Body, document) << c.What;
    }
    // The second copy is the first one's bytes exactly.
    if (c.Targets.size() == 2 && c.Targets[0] == c.Targets[1]) {
      // Head is compared only when both targets are equal, that is, for a resend. After a redirect
      // the request line differs anyway.
      EXPECT_EQ(seen[1].Head, seen[0].Head) << c.What;
    }
  }
}

TEST(UpdateReportTest, ResendHasOnlyWhatIsLeftOfTheTenSeconds) {
  struct Case {
    const char* What;
    std::chrono::seconds Hold;  // each connection held unanswered, then closed
    std::size_t Requests;
  } cases[] = {
      // Fails at 6 s; the resend has 4 s left, not 10 s of its own.
      {"dropped after 6 s", 6s, 2},
      // The 10 s run out with no answer: nothing is left to send in.
      {"held past the limit", 30s, 1},
  };
  for (const Case& c : cases) {
    RawHTTPServer service([&c](RawConnection& connection, const RawRequest&, int) {
      connection.pause(std::chrono::duration_cast<std::chrono::milliseconds>(c.Hold));
    });
    test::Stopwatch watch;
    updateReport(settingsFor(service.url()), "K", sampleReport());
    double took = watch.seconds();
    // Both cases end near ten seconds: 6 s held plus the 4 s left, or the full 10 s in one go. A
    // resend with a fresh limit of its own would take the first case past the 11.5 s bound.
    EXPECT_GT(took, 9.5) << c.What;
    EXPECT_LT(took, 11.5) << c.What;
    EXPECT_EQ(service.requests().size(), c.Requests) << c.What;
  }
}

TEST(UpdateReportTest, EndlessRedirectsEndSilentlyAtTenSeconds) {
  RawHTTPServer endless([](RawConnection& connection, const RawRequest&, int) {
    // The target is the path just requested, so the chain circles until the time runs out.
    connection.send("HTTP/1.1 308 Permanent Redirect\r\nLocation: /api/report/K\r\n\r\n");
  });
  test::Stopwatch watch;
  updateReport(settingsFor(endless.url()), "K", sampleReport());
  EXPECT_GT(watch.seconds(), 9.5);
  EXPECT_LT(watch.seconds(), 20.0);
  // As with a create, many more redirects than a usual count limit would allow must be followed
  // before time ends the chain.
  EXPECT_GT(endless.requests().size(), 20u);
}

}  // namespace
}  // namespace checker
