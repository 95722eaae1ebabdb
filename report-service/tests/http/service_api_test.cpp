// The service's endpoints against the real binary on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "service_process.h"
#include "storage/identifiers.h"

namespace reportsvc::testing {
namespace {

const char kServers[] = R"([{"name":"Москва","host":"192.0.2.10","ports":[27015,27016],)"
                        R"("quality":{"seconds":10,"interval_ms":20}}])";

// A data folder with a server list and one download.
struct DataFolder {
  DataFolder() {
    std::filesystem::create_directories(data + "/downloads");
    writeFile(data + "/servers.json", kServers);
    writeFile(data + "/downloads/checker-linux-amd64", "build bytes\x01\x02");
    writeFile(root.path() + "/outside.txt", "secret outside");
  }
  TempDir root;
  std::string data = root.path() + "/data";
};

checker::ReportReceipt createReport(std::uint16_t port, const std::string& document,
                                    const std::vector<std::string>& headers = {}) {
  HTTPAnswer answer = httpRequest(port, "POST", "/api/report", document, headers);
  EXPECT_EQ(answer.Status, 200) << answer.Body;
  return checker::readReportReceipt(answer.Body).Value;
}

std::string pathOf(const std::string& url, const std::string& base) {
  return url.rfind(base, 0) == 0 ? url.substr(base.size()) : url;
}

class ServiceAPITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.started()) << service.log(); }
  DataFolder folder;
  ServiceProcess service{folder.data};
};

TEST_F(ServiceAPITest, ServerListVersionAndHealth) {
  HTTPAnswer servers = httpRequest(service.port(), "GET", "/api/servers");
  EXPECT_EQ(servers.Status, 200);
  auto list = checker::readServerList(servers.Body);
  ASSERT_FALSE(list.Err);
  ASSERT_EQ(list.Value.size(), 1u);
  EXPECT_EQ(list.Value[0].Name, "Москва");
  // Served as the file holds it, the quality member included.
  EXPECT_EQ(servers.Body, kServers);
  EXPECT_EQ(list.Value[0].Quality,
            (checker::QualityAsk{checker::QualityAsk::Given::Valid, 10, 20}));

  HTTPAnswer version = httpRequest(service.port(), "GET", "/api/version");
  EXPECT_EQ(version.Status, 200);
  EXPECT_EQ(checker::readVersionInfo(version.Body).Value.Version, "2.0.13");

  EXPECT_EQ(httpRequest(service.port(), "GET", "/healthz").Status, 200);
}

TEST_F(ServiceAPITest, CreateUpdateAndRead) {
  std::string first = checker::writeReport(sampleReport(1, 15, "203.0.113.71"));
  auto receipt = createReport(service.port(), first);
  ASSERT_EQ(receipt.ID.size(), kIDLength);
  for (char c : receipt.ID) EXPECT_NE(kIDAlphabet.find(c), std::string_view::npos) << receipt.ID;
  EXPECT_GE(receipt.Key.size(), 22u);  // at least 128 bits of base64url
  ASSERT_EQ(receipt.URL.rfind(service.publicURL() + "/r/", 0), 0u) << receipt.URL;
  std::string token = pathOf(receipt.URL, service.publicURL() + "/r/");
  EXPECT_GE(token.size(), 22u);
  EXPECT_EQ(receipt.URL.find(receipt.Key), std::string::npos);
  EXPECT_EQ(receipt.URL.find(receipt.ID), std::string::npos);

  std::string pagePath = pathOf(receipt.URL, service.publicURL());
  HTTPAnswer page = httpRequest(service.port(), "GET", pagePath);
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find("203.0.113.71"), std::string::npos);
  EXPECT_EQ(page.Body.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.Body.find("&lt;script&gt;"), std::string::npos);

  std::string second = checker::writeReport(sampleReport(2, 15, "203.0.113.72"));
  HTTPAnswer update = httpRequest(service.port(), "PUT", "/api/report/" + receipt.Key, second);
  EXPECT_EQ(update.Status, 200);
  EXPECT_EQ(update.Body, "");
  page = httpRequest(service.port(), "GET", pagePath);
  EXPECT_NE(page.Body.find("203.0.113.72"), std::string::npos);
  EXPECT_EQ(page.Body.find("203.0.113.71"), std::string::npos);

  // Neither the key nor the token reaches the log.
  std::string log = service.log();
  EXPECT_EQ(log.find(receipt.Key), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_NE(log.find("PUT /api/report/"), std::string::npos);
}

TEST_F(ServiceAPITest, BadRequestsChangeNothing) {
  std::string original = checker::writeReport(sampleReport(1, 3, "203.0.113.80"));
  auto receipt = createReport(service.port(), original);
  std::string update = "/api/report/" + receipt.Key;
  std::string valid = checker::writeReport(sampleReport(1, 3, "203.0.113.99"));
  std::string oversized = valid;
  oversized.insert(1, "\"pad\":\"" + std::string(1100 * 1024, 'a') + "\",");

  struct Case {
    const char* Label;
    std::string Method, Target, Body;
    int Status;
  } cases[] = {
      {"body over the limit", "PUT", update, oversized, 413},
      {"create over the limit", "POST", "/api/report", oversized, 413},
      {"not JSON", "PUT", update, "<html>", 400},
      {"JSON, not a report", "PUT", update, R"({"id":"x"})", 400},
      {"cut short", "PUT", update, valid.substr(0, valid.size() / 2), 400},
      {"empty body", "PUT", update, "", 400},
      {"create not a report", "POST", "/api/report", "[1,2]", 400},
      {"unknown key", "PUT", "/api/report/" + std::string(43, 'A'), valid, 404},
      {"key of other characters", "PUT", "/api/report/..%2F..", valid, 404},
      {"no key", "PUT", "/api/report/", valid, 404},
      {"GET of the create path", "GET", "/api/report", "", 405},
      {"GET of an update path", "GET", update, "", 405},
      {"DELETE of an update path", "DELETE", update, "", 405},
      {"POST of the server list", "POST", "/api/servers", valid, 405},
      {"unknown API path", "GET", "/api/nothing", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    HTTPAnswer answer = httpRequest(service.port(), c.Method, c.Target, c.Body);
    EXPECT_EQ(answer.Status, c.Status) << answer.Body;
  }
  HTTPAnswer page = httpRequest(service.port(), "GET", pathOf(receipt.URL, service.publicURL()));
  EXPECT_NE(page.Body.find("203.0.113.80"), std::string::npos);
  EXPECT_EQ(page.Body.find("203.0.113.99"), std::string::npos);

  // A chunked body over the limit is refused as well.
  std::string chunk(600 * 1024, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  std::string chunked =
      "PUT " + update +
      " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size +
      "\r\n" + chunk + "\r\n" + size + "\r\n" + chunk + "\r\n0\r\n\r\n";
  EXPECT_EQ(httpRaw(service.port(), chunked).Status, 413);
  EXPECT_EQ(httpRaw(service.port(), "NOT A REQUEST\r\n\r\n").Status, 400);
}

// Each limit of the document, with the document just inside it and the one
// just past it, on create and on update: past it is 400 with the reason, and
// nothing is stored.
TEST_F(ServiceAPITest, DocumentsNoCheckerMakesAreRefused) {
  auto withHops = [](std::size_t hops, int trace) {
    checker::Report report = sampleReport(1, 0, "203.0.113.5");
    std::vector<checker::HopInfo> silent(hops);
    for (std::size_t i = 0; i < hops; ++i) silent[i].TTL = static_cast<std::int64_t>(i + 1);
    (trace == 0   ? report.Servers[0].ICMPTrace
     : trace == 1 ? report.Servers[0].TCPTrace
                  : report.Servers[0].UDPTrace) = silent;
    return report;
  };
  auto withText = [](std::size_t bytes, int field) {
    checker::Report report = sampleReport(1, 2, "203.0.113.5");
    std::string text(bytes, 'n');
    if (field == 0) report.Servers[0].Name = text;
    if (field == 1) report.Servers[0].Host = text;
    if (field == 2) report.Servers[0].ICMPTrace[0].Host = text;
    if (field == 3) report.PlayerIP = text;
    return report;
  };
  struct Case {
    const char* Label;
    checker::Report Inside;
    checker::Report Past;
    const char* Reason;
  };
  const Case cases[] = {
      {"ICMP trace hops", withHops(64, 0), withHops(65, 0), "65 hops"},
      {"TCP trace hops", withHops(64, 1), withHops(65, 1), "65 hops"},
      {"UDP trace hops", withHops(64, 2), withHops(65, 2), "65 hops"},
      {"targets (default 1024)", sampleReport(1024, 0, "x"), sampleReport(1025, 0, "x"),
       "1025 targets"},
      {"target name", withText(255, 0), withText(256, 0), "256 bytes"},
      {"target host", withText(255, 1), withText(256, 1), "256 bytes"},
      {"hop host", withText(255, 2), withText(256, 2), "256 bytes"},
      {"player address", withText(255, 3), withText(256, 3), "256 bytes"},
  };
  auto receipt = createReport(service.port(), checker::writeReport(sampleReport(1, 1, "first")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string inside = checker::writeReport(c.Inside);
    std::string past = checker::writeReport(c.Past);
    HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report", past);
    EXPECT_EQ(created.Status, 400);
    EXPECT_NE(created.Body.find(c.Reason), std::string::npos) << created.Body;
    HTTPAnswer updated = httpRequest(service.port(), "PUT", "/api/report/" + receipt.Key, past);
    EXPECT_EQ(updated.Status, 400);
    EXPECT_NE(updated.Body.find(c.Reason), std::string::npos) << updated.Body;
    EXPECT_EQ(httpRequest(service.port(), "PUT", "/api/report/" + receipt.Key, inside).Status, 200);
  }
  // The last update inside the limits is what the page shows.
  std::string page =
      httpRequest(service.port(), "GET", pathOf(receipt.URL, service.publicURL())).Body;
  EXPECT_NE(page.find(std::string(255, 'n')), std::string::npos);
}

TEST_F(ServiceAPITest, WalksFindNothing) {
  std::vector<checker::ReportReceipt> receipts;
  for (int i = 0; i < 5; ++i)
    receipts.push_back(createReport(service.port(), checker::writeReport(sampleReport(1, 1, "x"))));
  std::set<std::string> ids;
  for (auto& receipt : receipts) ids.insert(receipt.ID);
  EXPECT_EQ(ids.size(), receipts.size());

  // Tokens and keys next to real ones, and plain guesses.
  std::vector<std::string> guesses = {std::string(43, 'A'), std::string(43, '0'), "1", "admin"};
  for (auto& receipt : receipts) {
    std::string token = pathOf(receipt.URL, service.publicURL() + "/r/");
    std::string near = token;
    near.back() = near.back() == 'A' ? 'B' : 'A';
    guesses.push_back(near);
    guesses.push_back(token.substr(0, token.size() - 1));
    guesses.push_back(receipt.ID);
    guesses.push_back(receipt.Key);  // a key is no link
  }
  std::string body = checker::writeReport(sampleReport(1, 1, "walker"));
  for (const auto& guess : guesses) {
    SCOPED_TRACE(guess);
    EXPECT_EQ(httpRequest(service.port(), "GET", "/r/" + guess).Status, 404);
    bool isKey = false;
    for (auto& receipt : receipts) isKey = isKey || receipt.Key == guess;
    if (!isKey) {
      EXPECT_EQ(httpRequest(service.port(), "PUT", "/api/report/" + guess, body).Status, 404);
    }
  }
  // Without the support password, an ID opens nothing.
  EXPECT_EQ(httpRequest(service.port(), "GET", "/support?id=" + receipts[0].ID).Status, 404);
}

TEST_F(ServiceAPITest, DownloadsStayInTheirFolder) {
  HTTPAnswer good = httpRequest(service.port(), "GET", "/downloads/checker-linux-amd64");
  EXPECT_EQ(good.Status, 200);
  EXPECT_EQ(good.Body, "build bytes\x01\x02");
  std::filesystem::create_symlink(folder.root.path() + "/outside.txt",
                                  folder.data + "/downloads/link");
  std::filesystem::create_directories(folder.data + "/downloads/sub");
  const char* names[] = {"../outside.txt",
                         "..%2Foutside.txt",
                         "%2e%2e%2foutside.txt",
                         "..",
                         ".",
                         "link",
                         "sub",
                         "sub/../checker-linux-amd64",
                         "/etc/passwd",
                         "..\\outside.txt",
                         "checker-linux-amd64%00",
                         "nothing-here"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    HTTPAnswer answer = httpRequest(service.port(), "GET", std::string("/downloads/") + name);
    EXPECT_EQ(answer.Status, 404);
    EXPECT_EQ(answer.Body.find("secret outside"), std::string::npos);
  }
}

struct SupportCase {
  const char* Label;
  std::vector<std::string> Headers;
  int Status;
};

TEST(ServiceSupportTest, PasswordGuardsThePages) {
  DataFolder folder;
  std::string passwordFile = folder.root.path() + "/password";
  writeFile(passwordFile, "s3cret-Pa55-long\n", 0600);
  ServiceProcess service(folder.data, {"--support-password-file", passwordFile});
  ASSERT_TRUE(service.started()) << service.log();
  auto receipt =
      createReport(service.port(), checker::writeReport(sampleReport(2, 2, "203.0.113.55")));

  // "support:s3cret-Pa55-long" and "x:wrong" in base64.
  const std::string good = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";
  const SupportCase cases[] = {
      {"no credentials", {}, 401},
      {"wrong password", {"Authorization: Basic eDp3cm9uZw=="}, 401},
      {"not base64", {"Authorization: Basic %%%%"}, 401},
      {"other scheme", {"Authorization: Bearer c3VwcG9ydDpzM2NyZXQtUGE1NQ=="}, 401},
      {"right password", {good}, 200},
  };
  for (const SupportCase& c : cases) {
    SCOPED_TRACE(c.Label);
    HTTPAnswer answer = httpRequest(service.port(), "GET", "/support", "", c.Headers);
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status == 401) {
      EXPECT_NE(answer.Headers["www-authenticate"].find("Basic"), std::string::npos);
    }
  }
  HTTPAnswer list = httpRequest(service.port(), "GET", "/support", "", {good});
  EXPECT_NE(list.Body.find(receipt.ID), std::string::npos);
  std::string lower = receipt.ID;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  HTTPAnswer found = httpRequest(service.port(), "GET", "/support?id=" + lower, "", {good});
  EXPECT_EQ(found.Status, 200);
  EXPECT_NE(found.Body.find("203.0.113.55"), std::string::npos);
  EXPECT_NE(found.Body.find("hop1.example.net"), std::string::npos) << "the report itself";
  HTTPAnswer missing = httpRequest(service.port(), "GET", "/support?id=ZZZZZZZZ", "", {good});
  EXPECT_EQ(missing.Status, 200);
  EXPECT_EQ(missing.Body.find("hop1.example.net"), std::string::npos) << "a miss shows no report";
  EXPECT_EQ(service.log().find("s3cret"), std::string::npos);
}

TEST(ServiceSupportTest, OffWithoutPasswordAndRefusesAnOpenFile) {
  DataFolder folder;
  {
    ServiceProcess service(folder.data);
    ASSERT_TRUE(service.started());
    EXPECT_NE(service.log().find("support pages are off"), std::string::npos);
    EXPECT_EQ(httpRequest(service.port(), "GET", "/support").Status, 404);
  }
  std::string passwordFile = folder.root.path() + "/password";
  writeFile(passwordFile, "s3cret-Pa55-long\n", 0644);
  ServiceProcess service(folder.data, {"--support-password-file", passwordFile});
  EXPECT_FALSE(service.started());
  EXPECT_NE(service.wait(std::chrono::seconds(20)), 0);
  EXPECT_EQ(service.log().find("s3cret"), std::string::npos);
}

// A password of 11 characters stops the start; 12 (counted in characters,
// not bytes) is enough.
TEST(ServiceSupportTest, RefusesAShortPassword) {
  DataFolder folder;
  struct Case {
    const char* Password;
    bool Starts;
  } cases[] = {{"elevenchars", false},
               {"twelve-chars", true},
               {"пароль-пароль", true},
               {"пароль1234", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Password);
    std::string passwordFile = folder.root.path() + "/password";
    writeFile(passwordFile, std::string(c.Password) + "\n", 0600);
    ServiceProcess service(folder.data, {"--support-password-file", passwordFile});
    EXPECT_EQ(service.started(), c.Starts) << service.log();
    if (!c.Starts) {
      EXPECT_NE(service.wait(std::chrono::seconds(20)), 0);
      EXPECT_NE(service.log().find("shorter than 12 characters"), std::string::npos)
          << service.log();
      EXPECT_EQ(service.log().find(c.Password), std::string::npos);
    }
  }
}

// Behind a sign-in proxy: the user it names is signed in, and every support
// view is logged with the user and what it showed. From a peer that is not
// a trusted proxy the header is nothing.
TEST(ServiceSupportTest, TrustedUserHeaderSignsInAndViewsAreLogged) {
  DataFolder folder;
  std::string passwordFile = folder.root.path() + "/password";
  writeFile(passwordFile, "s3cret-Pa55-long\n", 0600);
  {
    ServiceProcess service(
        folder.data, {"--support-password-file", passwordFile, "--trusted-proxies", "127.0.0.1",
                      "--trusted-user-header", "X-Forwarded-User"});
    ASSERT_TRUE(service.started()) << service.log();
    auto receipt =
        createReport(service.port(), checker::writeReport(sampleReport(1, 2, "203.0.113.56")));
    const std::vector<std::string> alice = {"X-Forwarded-User: alice@example.net",
                                            "X-Forwarded-For: 198.51.100.77"};
    HTTPAnswer found = httpRequest(service.port(), "GET", "/support?id=" + receipt.ID, "", alice);
    EXPECT_EQ(found.Status, 200);
    EXPECT_NE(found.Body.find("203.0.113.56"), std::string::npos);
    EXPECT_EQ(httpRequest(service.port(), "GET", "/support/incidents", "", alice).Status, 200);
    const std::string good = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";
    EXPECT_EQ(httpRequest(service.port(), "GET", "/support", "", {good}).Status, 200);
    EXPECT_EQ(httpRequest(service.port(), "GET", "/support").Status, 401);
    ASSERT_TRUE(service.waitForLog("support view: user password")) << service.log();
    const std::string log = service.log();
    EXPECT_NE(
        log.find("support view: user alice@example.net from 198.51.100.77: report " + receipt.ID),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("support view: user alice@example.net from 198.51.100.77: incidents"),
              std::string::npos);
    EXPECT_NE(log.find("support view: user password from 127.0.0.1: latest reports " + receipt.ID),
              std::string::npos);
  }
  // The same header from a peer outside --trusted-proxies signs in no one.
  ServiceProcess service(folder.data, {"--support-password-file", passwordFile, "--trusted-proxies",
                                       "192.0.2.1", "--trusted-user-header", "X-Forwarded-User"});
  ASSERT_TRUE(service.started()) << service.log();
  HTTPAnswer refused =
      httpRequest(service.port(), "GET", "/support", "", {"X-Forwarded-User: alice"});
  EXPECT_EQ(refused.Status, 401);
  EXPECT_EQ(service.log().find("user alice"), std::string::npos);
}

TEST(ServiceAddressTest, CreateLimitSeesTheClientBehindATrustedProxy) {
  DataFolder folder;
  std::string body = checker::writeReport(sampleReport(1, 1, "x"));
  {
    ServiceProcess service(folder.data,
                           {"--create-limit", "2", "--trusted-proxies", "127.0.0.0/8"});
    ASSERT_TRUE(service.started()) << service.log();
    auto post = [&](const std::string& client) {
      return httpRequest(service.port(), "POST", "/api/report", body,
                         {"X-Forwarded-For: 198.51.100.200, " + client})
          .Status;
    };
    EXPECT_EQ(post("203.0.113.1"), 200);
    EXPECT_EQ(post("203.0.113.1"), 200);
    EXPECT_EQ(post("203.0.113.1"), 429);
    EXPECT_EQ(post("203.0.113.2"), 200);
    EXPECT_NE(service.log().find("203.0.113.1 POST /api/report 429"), std::string::npos)
        << service.log();
    EXPECT_EQ(service.log().find("198.51.100.200 POST"), std::string::npos);
  }
  // An untrusted peer's header counts for nothing: all its creates are its own.
  ServiceProcess service(folder.data, {"--create-limit", "2"});
  ASSERT_TRUE(service.started());
  for (int i = 0; i < 3; ++i) {
    int status = httpRequest(service.port(), "POST", "/api/report", body,
                             {"X-Forwarded-For: 203.0.113." + std::to_string(10 + i)})
                     .Status;
    EXPECT_EQ(status, i < 2 ? 200 : 429);
  }
  EXPECT_EQ(service.log().find("203.0.113.1"), std::string::npos);
}

}  // namespace
}  // namespace reportsvc::testing
