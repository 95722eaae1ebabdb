// The route back on the pages the service serves (the API on SQLite): a
// return route stored beside a report is drawn on its public page and on
// the support view; a failing report without one says it was not traced.
#include <gtest/gtest.h>

#include <string>

#include "api_on_sqlite.h"
#include "formats/records.h"
#include "html_text.h"
#include "http/api.h"

namespace reportsvc {
namespace {

const char kAuthorization[] = "Basic c3VwcG9ydDpzM2NyZXQtUGE1NQ==";  // support:s3cret-Pa55
const std::string kClient = "198.51.100.7";

checker::Report failing() {
  checker::ServerCheck check;
  check.Name = "Main";
  check.Host = "203.0.113.10";
  check.Port = 27015;
  check.ICMP = {false, 0, "таймаут"};
  check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
  check.ICMPTrace = check.TCPTrace = check.UDPTrace = {
      {1, "192.168.1.1", "", 1, false}, {2, "203.0.113.1", "", 9, false}, {3, "", "", 0, true}};
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "192.0.2.99";  // what the document claims
  report.Servers = {check};
  return report;
}

class ReturnOnThePage : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.CreateLimit = 0;
    settings.ProviderPrefixes = "203.0.113.0/24";
    const std::string failed = service_.open(settings, CreateLimits{0, 0, 0}, "s3cret-Pa55");
    ASSERT_TRUE(failed.empty()) << failed;
  }

  // The report's ID and the path of its public page.
  std::pair<std::string, std::string> create() {
    const Response response = service_.handle(
        Request{"POST", "/api/report", checker::writeReport(failing()), kClient, "", ""});
    EXPECT_EQ(response.Status, 200) << response.Body;
    auto receipt = checker::readReportReceipt(response.Body);
    EXPECT_FALSE(receipt.Err);
    return {receipt.Value.ID, receipt.Value.URL.substr(receipt.Value.URL.find("/r/"))};
  }

  std::string get(const std::string& target, bool support) {
    const Response page =
        service_.handle(Request{"GET", target, "", "127.0.0.1", support ? kAuthorization : "", ""});
    EXPECT_EQ(page.Status, 200) << page.Body;
    return page.Body;
  }

  testing::ApiOnSQLite service_;
};

TEST_F(ReturnOnThePage, StoredRouteDrawnOnBothPagesUntracedOneSaid) {
  const auto [traced, tracedPath] = create();
  const auto [untraced, untracedPath] = create();
  StoredReturnRoute route{traced,
                          "203.0.113.10",
                          27015,
                          kClient,
                          service_.Now,
                          R"({"target":"198.51.100.7","hops":[)"
                          R"({"ttl":1,"ip":"203.0.113.1","ms":[0.5,0.6],"lost":0},)"
                          R"({"ttl":2,"ip":"192.0.2.66","ms":[7.5,null],"lost":1},)"
                          R"({"ttl":3,"ip":null,"ms":[null,null],"lost":2}],)"
                          R"("ends":"silent","error":""})",
                          ""};
  auto stored = service_.Store->storeReturnRoute(route);
  ASSERT_FALSE(stored.Err) << stored.Err.text();
  ASSERT_TRUE(stored.Value);

  for (const std::string& page : {get(tracedPath, false), get("/support?id=" + traced, true)}) {
    EXPECT_EQ(testing::countOf(page, "<ol class=\"route\""), 2u);
    const std::size_t back = page.find("Обратно: от сервера к игроку");
    ASSERT_NE(back, std::string::npos) << page;
    const std::string drawing = page.substr(back, page.find("</ol>", back) - back);
    for (const char* shown : {"192.0.2.66", "✗ последний ответ: дальше тишина", kClient.c_str()})
      EXPECT_NE(drawing.find(shown), std::string::npos) << shown;
    // The route back went to the address the report came from, never to
    // the one the document names.
    EXPECT_EQ(drawing.find("192.0.2.99"), std::string::npos);
    EXPECT_NE(page.find("data-return-kind=\"breaks_back\""), std::string::npos);
  }
  for (const std::string& page : {get(untracedPath, false), get("/support?id=" + untraced, true)}) {
    EXPECT_EQ(page.find("Обратно: от сервера к игроку"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"return-path\" data-return-kind=\"not_traced\">Обратный "
                        "маршрут не трассировался.</p>"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace reportsvc
