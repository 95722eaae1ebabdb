// The support list through the service's API (SQLite in a temporary folder,
// the test's clock): every filter narrows the list the page and the JSON
// show, newest first, 50 to a page; a filter that does not read is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api_on_sqlite.h"
#include "formats/records.h"
#include "http/api.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;

const char kAuthorization[] = "Basic c3VwcG9ydDpzM2NyZXQtUGE1NQ==";  // support:s3cret-Pa55
constexpr std::int64_t kNow = 1'773'480'000'000;                     // 2026-03-14 09:20 UTC
constexpr std::int64_t kMinute = 60'000;

checker::Report reportTo(const std::string& host, bool fails) {
  checker::ServerCheck check;
  check.Name = "Main";
  check.Host = host;
  check.Port = 27015;
  if (fails) {
    check.ICMP = {false, 0, "таймаут"};
    check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
  } else {
    check.ICMP = check.TCP = check.UDP = {true, 20, ""};
  }
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "203.0.113.250";
  report.Servers = {check};
  return report;
}

class SupportList : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.CreateLimit = 0;
    const std::string failed = service_.open(settings, CreateLimits{0, 0, 0}, "s3cret-Pa55");
    ASSERT_TRUE(failed.empty()) << failed;
    service_.Now = kNow;

    // 55 passing reports from one client, then 3 failing ones from another
    // network, then 2 from an IPv6 client to another target.
    for (int i = 0; i < 55; ++i)
      passing_.push_back(
          create(reportTo("203.0.113.10", false), kNow - (100 - i) * kMinute, "192.0.2.10"));
    for (int minutes : {30, 20, 10})
      failing_.push_back(
          create(reportTo("203.0.113.10", true), kNow - minutes * kMinute, "198.51.100.7"));
    for (int minutes : {5, 4})
      other_.push_back(
          create(reportTo("203.0.113.20", false), kNow - minutes * kMinute, "2001:db8:7::5"));
  }

  std::string create(const checker::Report& report, std::int64_t at, const std::string& client) {
    service_.Now = at;
    const Response response = service_.handle(
        Request{"POST", "/api/report", checker::writeReport(report), client, "", ""});
    EXPECT_EQ(response.Status, 200) << response.Body;
    const std::size_t id = response.Body.find("\"id\":\"");
    return id == std::string::npos ? "" : response.Body.substr(id + 6, 8);
  }

  Response get(const std::string& target) {
    service_.Now = kNow;
    return service_.handle(Request{"GET", target, "", "127.0.0.1", kAuthorization, ""});
  }

  reportsvc::testing::ApiOnSQLite service_;
  std::vector<std::string> passing_, failing_, other_;
};

// The IDs of ids in the order they appear in text; an absent one is left out.
std::vector<std::string> shownInOrder(const std::string& text, std::vector<std::string> ids) {
  std::vector<std::pair<std::size_t, std::string>> at;
  for (const std::string& id : ids)
    if (auto where = text.find(id); where != std::string::npos) at.push_back({where, id});
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (const auto& [where, id] : at) out.push_back(id);
  return out;
}

TEST_F(SupportList, EachFilterOnThePageAndInTheJSON) {
  std::vector<std::string> all = passing_;
  all.insert(all.end(), failing_.begin(), failing_.end());
  all.insert(all.end(), other_.begin(), other_.end());
  auto newestFirst = [](std::vector<std::string> ids) {
    std::reverse(ids.begin(), ids.end());
    return ids;
  };
  struct Case {
    std::string Query;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"address=198.51.100.7", newestFirst(failing_)},
      {"network=198.51.0.0%2F16", newestFirst(failing_)},
      {"network=198.51.3.3", newestFirst(failing_)},
      {"network=2001:db8:7:ffff::1", newestFirst(other_)},
      {"address=2001:DB8:7:0::5", newestFirst(other_)},
      {"failing=1", newestFirst(failing_)},
      {"target=203.0.113.20", newestFirst(other_)},
      {"target=203.0.113.20:27015", newestFirst(other_)},
      {"target=203.0.113.20:27016", {}},
      {"from=2026-03-14T08:55&to=2026-03-14T09:20",
       {other_[1], other_[0], failing_[2], failing_[1]}},
      {"to=2026-03-14T07:42", {passing_[1], passing_[0]}},
      {"failing=1&address=192.0.2.10", {}},
      {"id=" + failing_[1] + "&failing=1", {failing_[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Query);
    const Response page = get("/support?" + c.Query);
    ASSERT_EQ(page.Status, 200) << page.Body;
    EXPECT_EQ(shownInOrder(page.Body, all), c.Expected);
    const Response json = get("/support/api/reports?" + c.Query);
    ASSERT_EQ(json.Status, 200) << json.Body;
    EXPECT_EQ(shownInOrder(json.Body, all), c.Expected) << json.Body;
    EXPECT_NE(json.Body.find("\"more\":false"), std::string::npos);
  }
}

TEST_F(SupportList, FiftyToAPageNewestFirst) {
  std::vector<std::string> all = passing_;
  all.insert(all.end(), failing_.begin(), failing_.end());
  all.insert(all.end(), other_.begin(), other_.end());
  std::reverse(all.begin(), all.end());
  const std::vector<std::string> first(all.begin(), all.begin() + 50);
  const std::vector<std::string> second(all.begin() + 50, all.end());

  const Response page1 = get("/support");
  ASSERT_EQ(page1.Status, 200);
  EXPECT_EQ(shownInOrder(page1.Body, all), first);
  EXPECT_NE(page1.Body.find("href=\"/support?page=2\""), std::string::npos) << page1.Body;
  const Response page2 = get("/support?page=2");
  EXPECT_EQ(shownInOrder(page2.Body, all), second);
  EXPECT_EQ(page2.Body.find("page=3"), std::string::npos);

  const Response json1 = get("/support/api/reports");
  EXPECT_EQ(shownInOrder(json1.Body, all), first);
  EXPECT_NE(json1.Body.find("\"more\":true"), std::string::npos);
  const Response json2 = get("/support/api/reports?page=2&target=203.0.113.10");
  // The IPv6 client's two reports checked another target: two fewer before.
  EXPECT_EQ(shownInOrder(json2.Body, all),
            std::vector<std::string>(second.begin() + 2, second.end()));
  // The filters stay in the links between pages.
  const Response filtered = get("/support?target=203.0.113.10");
  EXPECT_NE(filtered.Body.find("href=\"/support?target=203.0.113.10&amp;page=2\""),
            std::string::npos);
}

TEST_F(SupportList, FiltersThatDoNotReadAreRefused) {
  for (const char* query :
       {"address=198.51.100", "network=somewhere", "from=yesterday", "to=2026-02-31", "page=0",
        "page=-1", "id=x'%20OR%201=1", "target=a%20b", "target=[2001:db8::1", "page=100001",
        "target=203.0.113.10:65536"}) {
    SCOPED_TRACE(query);
    const Response json = get("/support/api/reports?" + std::string(query));
    EXPECT_EQ(json.Status, 400) << json.Body;
    const Response page = get("/support?" + std::string(query));
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("class=\"notice\""), std::string::npos);
    EXPECT_EQ(shownInOrder(page.Body, passing_), std::vector<std::string>{});
  }
  // The longest host name a target may have, and one past it.
  const std::string longest = std::string(253, 'a');
  EXPECT_EQ(get("/support/api/reports?target=" + longest).Status, 200);
  EXPECT_EQ(get("/support/api/reports?target=" + longest + "a").Status, 400);
  EXPECT_EQ(get("/support/api/reports?page=100000").Status, 200);
  for (const char* target : {"/support", "/support/api/reports"})
    EXPECT_EQ(service_.handle(Request{"GET", target, "", "127.0.0.1", "", ""}).Status, 401);
}

}  // namespace
}  // namespace reportsvc
