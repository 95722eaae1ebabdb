// The server list and the version check against a loopback report service.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "posix/http_test_server.h"
#include "posix/raw_http_server.h"
#include "service/service.h"
#include "stopwatch.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::HTTPTestServer;

// A report service whose list and version answers are status and body.
struct Answer {
  int Status = 200;
  std::string Body;
};

// Registers a GET route. The handler keeps its own copy of the answer, so callers may pass a
// temporary such as {status, body} that is gone before the first request comes in. The tests
// register their routes before start().
void serve(HTTPTestServer& server, const std::string& path, const Answer& answer) {
  server.on("GET", path, [answer](const httplib::Request&, httplib::Response& response) {
    response.status = answer.Status;
    response.set_content(answer.Body, "application/json");
  });
}

// The base is scheme, host and port without a trailing slash, since paths such as /api/servers are
// joined straight onto it.
ServiceSettings settingsFor(const std::string& base) {
  return {base, {"", ""}};
}

// The body decides and not the status: the same list must come back under 200, 500 and 404, while
// a 204 fails only because it has no body.
TEST(ServerListTest, ValidListIsUsedWhateverTheStatus) {
  // The second entry has an empty port list, which must parse as an entry without ports and not as
  // an error.
  const std::string list =
      R"([{"name":"Alpha","host":"192.0.2.1","ports":[27015,27016]},{"name":"B","host":"b","ports":[]}])";
  const std::vector<ServerEntry> expected = {{"Alpha", "192.0.2.1", {27015, 27016}},
                                             {"B", "b", {}}};
  // Each status gets a fresh server, so its request log starts empty and a size of one shows that
  // an error status caused no second try.
  for (int status : {200, 500, 404, 204}) {
    HTTPTestServer server;
    serve(server, "/api/servers", {status, status == 204 ? "" : list});
    server.start();
    Result<std::vector<ServerEntry>> got = loadServers(settingsFor(server.base()));
    if (status == 204) {
      EXPECT_TRUE(got.Err);  // no body at all is not a list
      continue;
    }
    ASSERT_FALSE(got.Err) << status << ": " << got.Err.text();
    EXPECT_EQ(got.Value, expected) << status;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].Method, "GET");
    EXPECT_EQ(server.requests()[0].Target, "/api/servers");
  }
}

// JSON null reads as a list without entries. The third body shows that a leading space and text
// after the closing bracket do no harm.
TEST(ServerListTest, EmptyAndNullListsAreNoError) {
  for (const char* body : {"[]", "null", " [] trailing"}) {
    HTTPTestServer server;
    serve(server, "/api/servers", {200, body});
    server.start();
    Result<std::vector<ServerEntry>> got = loadServers(settingsFor(server.base()));
    EXPECT_FALSE(got.Err) << body;
    EXPECT_TRUE(got.Value.empty()) << body;
  }
}

TEST(ServerListTest, BodiesThatAreNoListAreErrors) {
  // Each body fails for a different reason: HTML, an object in place of an array, nothing at all,
  // a port given as a string, and a fractional port. The last one begins with a good entry, so the
  // empty Value expected below shows that one bad entry discards those before it.
  const char* bodies[] = {"<html><body>Bad gateway</body></html>", R"({"name":"x"})", "",
                          R"([{"name":"A","host":"h","ports":["80"]}])",
                          R"([{"name":"A","host":"h","ports":[80]},{"ports":[80.5]}])"};
  for (const char* body : bodies) {
    HTTPTestServer server;
    serve(server, "/api/servers", {200, body});
    server.start();
    Result<std::vector<ServerEntry>> got = loadServers(settingsFor(server.base()));
    EXPECT_TRUE(got.Err) << body;
    EXPECT_TRUE(got.Value.empty()) << body;
  }
}

TEST(ServerListTest, RedirectsAreFollowedByTheDefaultRule) {
  HTTPTestServer server;
  server.on("GET", "/api/servers", [](const httplib::Request&, httplib::Response& response) {
    test::redirect(response, 301, "/v2/servers");
  });
  serve(server, "/v2/servers", {200, R"([{"name":"N","host":"h","ports":[1]}])"});
  server.start();
  Result<std::vector<ServerEntry>> got = loadServers(settingsFor(server.base()));
  ASSERT_FALSE(got.Err) << got.Err.text();
  ASSERT_EQ(got.Value.size(), 1u);
  // One request for the old path and one for the redirect's target.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ServerListTest, NoAnswerIsAnError) {
  // Refused, endless redirects, a body too large (its list is cut at the
  // limit).
  test::RawHTTPServer endless([](test::RawConnection& connection, const test::RawRequest&, int) {
    // The script gives this same answer to every request, so the chain ends only when the client
    // stops following.
    connection.send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  });
  // A well-formed list past the 4 MiB limit.
  HTTPTestServer huge;
  // Entries of {} keep the text valid JSON at any length, leaving size as the only reason to fail.
  // The text grows in steps of 3 bytes, so the loop stops at 4194306, two bytes past 4 MiB
  // (4194304), and the closing bracket makes it 4194307.
  std::string entries = "[{}";
  while (entries.size() <= 4 * 1024 * 1024) entries += ",{}";
  serve(huge, "/api/servers", {200, entries + "]"});
  huge.start();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort());
  for (const std::string& base : {refused, endless.url(), huge.base()}) {
    Result<std::vector<ServerEntry>> got = loadServers(settingsFor(base));
    EXPECT_TRUE(got.Err) << base;
    EXPECT_TRUE(got.Value.empty());
  }
  // The first request plus ten followed redirects; the eleventh 302 is not followed.
  EXPECT_EQ(endless.requests().size(), 11u);
}

// How the body read fails after the bytes given: the connection closes short
// of the Content-Length, is reset, or stalls past the time limit.
enum class ReadFault { ShortBody, Reset, Stall };

// Both tests of a failing body loop over this array. A new fault must be added here and in
// faultName(), or it goes untested or prints as "?".
const ReadFault kReadFaults[] = {ReadFault::ShortBody, ReadFault::Reset, ReadFault::Stall};

const char* faultName(ReadFault fault) {
  switch (fault) {
    case ReadFault::ShortBody:
      return "short body";
    case ReadFault::Reset:
      return "reset";
    case ReadFault::Stall:
      return "stall";
  }
  return "?";
}

// Builds a script that promises 100 bytes more than it sends, so the client's read can never
// complete normally. ShortBody needs no branch: the script simply returns and the connection
// closes with those bytes missing. Body and fault are copied into the script, which outlives this
// call.
test::RawHTTPServer::Script answerThenFail(const std::string& body, ReadFault fault) {
  return [body, fault](test::RawConnection& connection, const test::RawRequest&, int) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size() + 100) + "\r\n\r\n" + body);
    // The pause lets the bytes reach the client before the reset does.
    if (fault == ReadFault::Reset && connection.pause(100ms)) connection.reset();
    // Thirty seconds is far beyond the five-second limit of the calls under test, so the client
    // gives up first.
    if (fault == ReadFault::Stall) connection.pause(30s);
  };
}

TEST(ServerListTest, WholeFirstValueCountsWhateverFailsAfterIt) {
  const std::string list = R"([{"name":"A","host":"192.0.2.1","ports":[27015]}])";
  const std::vector<ServerEntry> expected = {{"A", "192.0.2.1", {27015}}};
  for (ReadFault fault : kReadFaults) {
    for (bool whole : {true, false}) {
      // In the whole case a second value is begun after the list, so the failure falls behind a
      // complete one. In the cut case only the closing bracket is dropped: the single entry is
      // complete, yet the list is not, and nothing of it may be returned.
      const std::string body = whole ? list + "\n[{\"na" : list.substr(0, list.size() - 1);
      test::RawHTTPServer server(answerThenFail(body, fault));
      Result<std::vector<ServerEntry>> got = loadServers(settingsFor(server.url()));
      if (whole) {
        EXPECT_FALSE(got.Err) << faultName(fault) << ": " << got.Err.text();
        EXPECT_EQ(got.Value, expected) << faultName(fault);
      } else {
        EXPECT_TRUE(got.Err) << faultName(fault) << ", value cut";
        EXPECT_TRUE(got.Value.empty()) << faultName(fault) << ", value cut";
      }
    }
  }
}

TEST(ServerListTest, SlowServiceEndsAtFiveSeconds) {
  test::RawHTTPServer slow([](test::RawConnection& connection, const test::RawRequest&, int) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n[{\"name\":\"A\"");
    connection.pause(30s);
  });
  test::Stopwatch watch;
  Result<std::vector<ServerEntry>> got = loadServers(settingsFor(slow.url()));
  EXPECT_TRUE(got.Err);
  // The lower bound shows that the call waited out nearly all of its five seconds. The upper one
  // leaves room for a loaded machine but stays well under the 30-second pause.
  EXPECT_GT(watch.seconds(), 4.5);
  EXPECT_LT(watch.seconds(), 12.0);
}

const std::string kRule = "  " + std::string(60, '-') + "\n";

// Spells out the entire expected console text, so a change of wording, spacing or link in
// checkUpdate() must be repeated here. The version goes in unchanged after a literal v: a
// published "v2.0.13" shows as "vv2.0.13".
std::string notice(const std::string& version, const std::string& base) {
  return "обновление!\n\n" + kRule + "  Доступна версия: v" + version +
         "\n  Скачайте обновление:\n  " + base + "/downloads/checker-linux-amd64\n" + kRule;
}

// The version that counts as current is 2.0.13, and the test is for inequality, not for order: the
// older 2.0.12 gives a notice, and so does " 2.0.13" with its leading space.
TEST(VersionCheckTest, NoticeForEveryOtherVersion) {
  struct Case {
    std::string Body;
    // A missing or null version counts as an empty string, which differs from the current one and
    // so gives a notice. A body that is not JSON, an empty body or a numeric version gives none.
    // "Version" is matched like "version", or its row would give a notice too.
    bool Published;
    std::string Shown;
  } cases[] = {
      {R"({"version":"2.0.13"})", false, ""},
      {R"({"Version":"2.0.13"})", false, ""},
      {R"({"version":"2.0.12"})", true, "2.0.12"},
      {R"({"version":"2.1.0","notes":"x"})", true, "2.1.0"},
      {R"({})", true, ""},
      {R"({"version":null})", true, ""},
      {R"(null)", true, ""},
      {R"({"version":" 2.0.13"})", true, " 2.0.13"},
      {R"({"version":"v2.0.13"})", true, "v2.0.13"},
      {"{\"version\":\"9\\u001b[31m\"}", true, "9\xEF\xBF\xBD[31m"},
      {"<html>upgrade</html>", false, ""},
      {R"({"version":2013})", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    for (int status : {200, 503}) {
      HTTPTestServer server;
      serve(server, "/api/version", {status, c.Body});
      server.start();
      StringOutput out;
      bool published = checkUpdate(settingsFor(server.base()), out);
      EXPECT_EQ(published, c.Published) << c.Body;
      EXPECT_EQ(out.text(), c.Published ? notice(c.Shown, server.base()) : "") << c.Body;
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0].Target, "/api/version");
    }
  }
}

TEST(VersionCheckTest, NoAnswerIsSilentlyCurrent) {
  test::RawHTTPServer silent(
      [](test::RawConnection& connection, const test::RawRequest&, int) { connection.pause(30s); });
  // Both calls below share this output, so the one check at the end covers the silent service and
  // the refused connection.
  StringOutput out;
  test::Stopwatch watch;
  EXPECT_FALSE(checkUpdate(settingsFor(silent.url()), out));
  EXPECT_GT(watch.seconds(), 4.5);
  EXPECT_LT(watch.seconds(), 12.0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort());
  EXPECT_FALSE(checkUpdate(settingsFor(refused), out));
  EXPECT_EQ(out.text(), "");
}

TEST(VersionCheckTest, WholeFirstValueCountsWhateverFailsAfterIt) {
  const std::string version = R"({"version":"2.0.12"})";
  for (ReadFault fault : kReadFaults) {
    for (bool whole : {true, false}) {
      // The cut case loses only the closing brace. The version string itself arrived in full, but
      // an unfinished object must not lead to a notice.
      const std::string body = whole ? version + " {\"vers" : version.substr(0, version.size() - 1);
      test::RawHTTPServer server(answerThenFail(body, fault));
      StringOutput out;
      bool published = checkUpdate(settingsFor(server.url()), out);
      EXPECT_EQ(published, whole) << faultName(fault) << (whole ? "" : ", value cut");
      EXPECT_EQ(out.text(), whole ? notice("2.0.12", server.url()) : "") << faultName(fault);
    }
  }
}

// The build name is fixed text here and in notice(), so both expectations hold for the linux-amd64
// build only.
TEST(VersionCheckTest, DownloadLinkNamesThisPlatformsBuild) {
  EXPECT_EQ(downloadLink(settingsFor("https://reports.example.net")),
            "https://reports.example.net/downloads/checker-linux-amd64");
}

}  // namespace
}  // namespace checker
