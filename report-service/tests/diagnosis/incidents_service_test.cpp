// The incidents page, its JSON and /metrics from the running service (real
// clock, SQLite in a temporary folder), and the served page in headless
// Chromium.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "headless_chromium.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "s3cret-Pa55-long";
const std::string kAuthorization = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";
const std::string kTransitHop = "192.0.2.99";
const std::string kSmallHop = "198.51.100.50";

checker::Report reportFrom(const std::string& player, const std::string& endHop) {
  checker::ServerCheck check;
  check.Name = "Main";
  check.Host = "203.0.113.10";
  check.Port = 27015;
  if (!endHop.empty()) {
    check.ICMP = {false, 0, "таймаут"};
    check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
    check.ICMPTrace = {{1, "192.168.1.1", "", 1, false},
                       {2, "", "", 0, true},
                       {3, endHop, endHop == kTransitHop ? "core9.transit.example" : "", 9, false},
                       {4, "", "", 0, true}};
    check.TCPTrace = check.UDPTrace = check.ICMPTrace;
  } else {
    check.ICMP = {true, 20, ""};
    check.TCP = {true, 22, ""};
    check.UDP = {true, 21, ""};
    check.ICMPTrace = {{1, "192.168.1.1", "", 1, false}, {2, "203.0.113.10", "", 20, false}};
  }
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = player;
  report.Servers = {check};
  return report;
}

TEST(IncidentsFromTheRunningService, PageJSONMetricsAndBrowserAgree) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  fs::create_directories(data);
  writeFile(data + "/servers.json", R"([{"name":"Main","host":"203.0.113.10","ports":[27015]}])");
  const std::string passwordFile = dir.path() + "/support-password";
  writeFile(passwordFile, kPassword + "\n");
  ServiceProcess service(data, {"--support-password-file", passwordFile, "--create-limit", "0",
                                "--incident-players", "10", "--trusted-proxies", "127.0.0.1"});
  ASSERT_TRUE(service.started()) << service.log();
  const std::uint16_t port = service.port();

  // 25 players whose routes end at one transit hop, 4 at another, 11 fine;
  // each comes through the test as its proxy from a network of its own.
  int made = 0;
  auto create = [&](const std::string& player, const std::string& endHop) {
    const std::string client = "198.51." + player.substr(player.rfind('.') + 1) + ".7";
    HTTPAnswer created =
        httpRequest(port, "POST", "/api/report", checker::writeReport(reportFrom(player, endHop)),
                    {"X-Forwarded-For: " + client});
    ASSERT_EQ(created.Status, 200) << created.Body;
    ++made;
  };
  for (int i = 0; i < 25; ++i) create("198.51.100." + std::to_string(100 + i), kTransitHop);
  for (int i = 0; i < 4; ++i) create("198.51.100." + std::to_string(130 + i), kSmallHop);
  for (int i = 0; i < 11; ++i) create("198.51.100." + std::to_string(140 + i), "");

  // Without the password: refused, nothing shown.
  EXPECT_EQ(httpRequest(port, "GET", "/support/api/incidents").Status, 401);

  HTTPAnswer json = httpRequest(port, "GET", "/support/api/incidents", "", {kAuthorization});
  ASSERT_EQ(json.Status, 200) << json.Body;
  EXPECT_EQ(json.Headers["content-type"].rfind("application/json", 0), 0u);
  rapidjson::Document document;
  document.Parse(json.Body.data(), json.Body.size());
  ASSERT_FALSE(document.HasParseError()) << json.Body;
  ASSERT_TRUE(document.IsObject() && document.HasMember("hops") && document["hops"].IsArray() &&
              !document["hops"].Empty())
      << json.Body;
  const auto& top = document["hops"][0];
  EXPECT_EQ(std::string(top["ip"].GetString()), kTransitHop) << json.Body;
  EXPECT_EQ(top["players"].GetInt(), 25) << json.Body;
  EXPECT_TRUE(top["likely_incident"].GetBool()) << json.Body;

  HTTPAnswer page = httpRequest(port, "GET", "/support/incidents", "", {kAuthorization});
  ASSERT_EQ(page.Status, 200) << page.Body;
  const std::size_t likely = page.Body.find("<h2>Вероятные инциденты</h2>");
  ASSERT_NE(likely, std::string::npos) << page.Body;
  const std::size_t firstRow = page.Body.find("<tr class=\"failed\">", likely);
  ASSERT_NE(firstRow, std::string::npos);
  const std::size_t firstRowEnd = page.Body.find("</tr>", firstRow);
  ASSERT_NE(firstRowEnd, std::string::npos);
  EXPECT_LT(page.Body.find(kTransitHop, firstRow), firstRowEnd);

  HTTPAnswer metrics = httpRequest(port, "GET", "/metrics", "", {kAuthorization});
  ASSERT_EQ(metrics.Status, 200) << metrics.Body;
  EXPECT_NE(metrics.Body.find("quorvel_incident_hop_players{hop=\"" + kTransitHop + "\"} 25\n"),
            std::string::npos)
      << metrics.Body;
  EXPECT_EQ(metrics.Body.find(kSmallHop), std::string::npos) << "below the player count";
  EXPECT_NE(metrics.Body.find("quorvel_reports_received_total " + std::to_string(made) + "\n"),
            std::string::npos)
      << metrics.Body;

  // The served page in a browser: the hop's row is the first of the likely
  // ones.
  const std::string url =
      "http://support:" + kPassword + "@127.0.0.1:" + std::to_string(port) + "/support/incidents";
  auto dom = dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::size_t shown = dom.Value.find("Вероятные инциденты");
  ASSERT_NE(shown, std::string::npos) << dom.Value;
  const std::size_t body = dom.Value.find("<tbody>", shown);
  ASSERT_NE(body, std::string::npos);
  const std::size_t firstShownRowEnd = dom.Value.find("</tr>", body);
  ASSERT_NE(firstShownRowEnd, std::string::npos);
  const std::size_t hopShown = dom.Value.find(kTransitHop, body);
  EXPECT_LT(hopShown, firstShownRowEnd);
  EXPECT_NE(dom.Value.find("core9.transit.example"), std::string::npos);
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "incidents-served.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = screenshot(url, png, {1200, 900});
  EXPECT_FALSE(shot) << shot.text();
}

// With an owner table loaded, the incidents group players and hops by owner:
// one provider's players failing at that provider's own router read as that
// provider's fault, in the JSON and on the page.
TEST(IncidentsFromTheRunningService, OwnersGroupPlayersAndHops) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  fs::create_directories(data);
  writeFile(data + "/servers.json", R"([{"name":"Main","host":"203.0.113.10","ports":[27015]}])");
  const std::string passwordFile = dir.path() + "/support-password";
  writeFile(passwordFile, kPassword + "\n");
  const std::string owners = dir.path() + "/asn-ipv4.csv";
  writeFile(owners,
            "198.51.0.0,198.51.127.255,64510,Player Net\n"
            "198.51.128.0,198.51.255.255,64520,Other Net\n"
            "192.0.2.0,192.0.2.255,64999,Transit Co\n");
  ServiceProcess service(
      data, {"--support-password-file", passwordFile, "--create-limit", "0", "--incident-players",
             "5", "--trusted-proxies", "127.0.0.1", "--ip-owners", owners});
  ASSERT_TRUE(service.started()) << service.log();
  ASSERT_TRUE(service.waitForLog("address owners loaded")) << service.log();
  const std::uint16_t port = service.port();
  auto create = [&](const std::string& client, const std::string& endHop) {
    HTTPAnswer created =
        httpRequest(port, "POST", "/api/report", checker::writeReport(reportFrom(client, endHop)),
                    {"X-Forwarded-For: " + client});
    ASSERT_EQ(created.Status, 200) << created.Body;
  };
  // Six Player Net players end at their provider's router; of five Other Net
  // players one ends in transit.
  for (int i = 1; i <= 6; ++i) create("198.51." + std::to_string(i) + ".7", kSmallHop);
  create("198.51.200.7", kTransitHop);
  for (int i = 201; i <= 204; ++i) create("198.51." + std::to_string(i) + ".7", "");

  HTTPAnswer json = httpRequest(port, "GET", "/support/api/incidents", "", {kAuthorization});
  ASSERT_EQ(json.Status, 200) << json.Body;
  rapidjson::Document document;
  document.Parse(json.Body.data(), json.Body.size());
  ASSERT_FALSE(document.HasParseError()) << json.Body;
  ASSERT_TRUE(document["targets"].IsArray() && document["targets"].Size() == 1) << json.Body;
  const auto& target = document["targets"][0];
  ASSERT_TRUE(target["concentrated_in"].IsString()) << json.Body;
  EXPECT_EQ(std::string(target["concentrated_in"].GetString()), "AS64510 Player Net");
  struct Group {
    const char* Network;
    int Players, Failing;
  };
  const std::vector<Group> groups = {{"AS64510 Player Net", 6, 6}, {"AS64520 Other Net", 5, 1}};
  const auto& networks = target["failing_networks"];
  ASSERT_EQ(networks.Size(), groups.size()) << json.Body;
  for (rapidjson::SizeType i = 0; i < networks.Size(); ++i) {
    SCOPED_TRACE(groups[i].Network);
    EXPECT_EQ(std::string(networks[i]["network"].GetString()), groups[i].Network);
    EXPECT_EQ(networks[i]["players"].GetInt(), groups[i].Players);
    EXPECT_EQ(networks[i]["failing_players"].GetInt(), groups[i].Failing);
  }
  struct Hop {
    std::string IP;
    const char* Network;
  };
  for (const Hop& hop :
       std::vector<Hop>{{kSmallHop, "AS64510 Player Net"}, {kTransitHop, "AS64999 Transit Co"}}) {
    SCOPED_TRACE(hop.IP);
    bool seen = false;
    for (const auto& h : document["hops"].GetArray())
      if (std::string(h["ip"].GetString()) == hop.IP) {
        seen = true;
        EXPECT_EQ(std::string(h["network"].GetString()), hop.Network);
      }
    EXPECT_TRUE(seen) << json.Body;
  }
  ASSERT_TRUE(document["hop_networks"].IsArray() && !document["hop_networks"].Empty());
  EXPECT_EQ(std::string(document["hop_networks"][0]["network"].GetString()), "AS64510 Player Net");

  HTTPAnswer page = httpRequest(port, "GET", "/support/incidents", "", {kAuthorization});
  ASSERT_EQ(page.Status, 200) << page.Body;
  EXPECT_NE(page.Body.find("Ошибки сосредоточены у игроков одной сети: <span "
                           "class=\"mono\">AS64510 Player Net</span>"),
            std::string::npos)
      << page.Body;
  EXPECT_NE(page.Body.find("AS64999 Transit Co"), std::string::npos);

  const std::string url =
      "http://support:" + kPassword + "@127.0.0.1:" + std::to_string(port) + "/support/incidents";
  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "incidents-owners.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = screenshot(url, png, {1200, 1800});
  EXPECT_FALSE(shot) << shot.text();
}

// Twelve players of one network fail every other pass, and all six players
// of one provider fail now: the JSON and the page count the intermittent
// players beside those failing now, and name the provider; the page is
// looked at as wide and as narrow as a phone.
TEST(IncidentsFromTheRunningService, IntermittentPlayersAndAProvidersOutage) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  fs::create_directories(data);
  writeFile(data + "/servers.json", R"([{"name":"Main","host":"203.0.113.10","ports":[27015]}])");
  const std::string passwordFile = dir.path() + "/support-password";
  writeFile(passwordFile, kPassword + "\n");
  const std::string owners = dir.path() + "/asn-ipv4.csv";
  writeFile(owners,
            "198.51.0.0,198.51.127.255,64510,Player Net\n"
            "198.51.128.0,198.51.255.255,64520,Other Net\n"
            "192.0.2.0,192.0.2.255,64999,Transit Co\n");
  ServiceProcess service(
      data, {"--support-password-file", passwordFile, "--create-limit", "0", "--incident-players",
             "5", "--trusted-proxies", "127.0.0.1", "--ip-owners", owners});
  ASSERT_TRUE(service.started()) << service.log();
  ASSERT_TRUE(service.waitForLog("address owners loaded")) << service.log();
  const std::uint16_t port = service.port();
  auto create = [&](const std::string& client, const std::string& endHop) {
    HTTPAnswer created =
        httpRequest(port, "POST", "/api/report", checker::writeReport(reportFrom(client, endHop)),
                    {"X-Forwarded-For: " + client});
    ASSERT_EQ(created.Status, 200) << created.Body;
  };
  // Four rounds: each Other Net player fails, passes, fails, passes. The
  // rounds are apart in time, so each player's reports keep their order.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 12; ++i)
      create("198.51." + std::to_string(200 + i) + ".7", round % 2 == 0 ? kTransitHop : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 1; i <= 6; ++i) create("198.51." + std::to_string(i) + ".7", kSmallHop);

  HTTPAnswer json = httpRequest(port, "GET", "/support/api/incidents", "", {kAuthorization});
  ASSERT_EQ(json.Status, 200) << json.Body;
  rapidjson::Document document;
  document.Parse(json.Body.data(), json.Body.size());
  ASSERT_FALSE(document.HasParseError()) << json.Body;
  ASSERT_TRUE(document["targets"].IsArray() && document["targets"].Size() == 1) << json.Body;
  const auto& target = document["targets"][0];
  struct Count {
    const char* Name;
    int Value;
  };
  for (const Count& c : std::vector<Count>{{"players", 18},
                                           {"failing_players", 6},
                                           {"passing_players", 12},
                                           {"players_failed_in_window", 18},
                                           {"intermittent_players", 12}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(target[c.Name].IsInt()) << json.Body;
    EXPECT_EQ(target[c.Name].GetInt(), c.Value);
  }
  ASSERT_TRUE(target["concentrated_in"].IsString()) << json.Body;
  EXPECT_EQ(std::string(target["concentrated_in"].GetString()), "AS64510 Player Net");

  HTTPAnswer page = httpRequest(port, "GET", "/support/incidents", "", {kAuthorization});
  ASSERT_EQ(page.Status, 200) << page.Body;
  for (const char* shown :
       {"Перемежающиеся сбои: у 12 игроков сервер то отвечает, то нет",
        "<td class=\"num fail\">12</td>",
        "Ошибки сосредоточены у игроков одной сети: <span class=\"mono\">AS64510 Player "
        "Net</span> — ошибки у 6 из 6 её игроков",
        "Похоже на сбой у этого провайдера"})
    EXPECT_NE(page.Body.find(shown), std::string::npos) << shown;

  const std::string url =
      "http://support:" + kPassword + "@127.0.0.1:" + std::to_string(port) + "/support/incidents";
  for (const int width : {1280, 390}) {
    SCOPED_TRACE(width);
    const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) /
                         ("incidents-intermittent-" + std::to_string(width) + ".png");
    fs::create_directories(png.parent_path());
    const checker::Error shot = screenshot(url, png, {width, 2000});
    EXPECT_FALSE(shot) << shot.text();
  }
}

}  // namespace
}  // namespace reportsvc::testing
