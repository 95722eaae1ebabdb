// The everyday routes of verdict_patterns.h through the running service:
// one report holding every pattern, its verdicts read from
// /support/api/reports/<ID> and from the report page in headless Chromium,
// with the owners from a table the service loaded with --ip-owners. The page
// and the JSON must say the same.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "formats/records.h"
#include "headless_chromium.h"
#include "html_text.h"
#include "quality_patterns.h"
#include "service_process.h"
#include "verdict_patterns.h"

namespace reportsvc::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "s3cret-Pa55-long";
const std::string kAuthorization = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";

std::string text(const rapidjson::Value& value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength())
                          : std::string("<not a text>");
}

std::string serialised(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

checker::Report reportOf(const std::vector<VerdictPattern>& patterns) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-12-17T18:00:00+03:00";
  report.PlayerIP = kPatternPlayerIP;
  for (const VerdictPattern& p : patterns) report.Servers.push_back(p.Check);
  return report;
}

// Each pattern's verdict in the support JSON (verdicts, in the patterns'
// order) and on the report page in a browser: kind, end, segment, the last
// hop and its owner, the peers, and the sentence with what it must and must
// never say; the page shows the same sentence under the same marks.
void expectEachVerdict(std::uint16_t port, const std::vector<VerdictPattern>& patterns,
                       const rapidjson::Value& verdicts, const std::string& pagePath) {
  ASSERT_TRUE(verdicts.IsArray());
  ASSERT_EQ(verdicts.Size(), patterns.size());
  std::vector<std::string> texts;
  for (rapidjson::SizeType i = 0; i < verdicts.Size(); ++i) {
    const VerdictPattern& p = patterns[i];
    SCOPED_TRACE(p.Label);
    const rapidjson::Value& v = verdicts[i];
    EXPECT_EQ(text(v["host"]), p.Check.Host);
    EXPECT_EQ(v["port"].GetInt64(), p.Check.Port);
    EXPECT_EQ(text(v["kind"]), p.Kind);
    EXPECT_EQ(text(v["route_end"]), p.RouteEnd);
    if (p.Segment) {
      EXPECT_EQ(text(v["segment"]), *p.Segment);
    } else {
      EXPECT_TRUE(v["segment"].IsNull());
    }
    const rapidjson::Value& last = v["last_hop"];
    ASSERT_EQ(last.IsObject(), p.LastTTL.has_value());
    if (p.LastTTL) {
      EXPECT_EQ(last["ttl"].GetInt64(), *p.LastTTL);
      const auto hop = std::find_if(p.Check.ICMPTrace.begin(), p.Check.ICMPTrace.end(),
                                    [&](const checker::HopInfo& h) { return h.TTL == *p.LastTTL; });
      ASSERT_NE(hop, p.Check.ICMPTrace.end());
      EXPECT_EQ(text(last["ip"]), hop->IP);
      EXPECT_EQ(text(last["host"]), hop->Host);
      ASSERT_EQ(last["owner"].IsObject(), p.LastASN.has_value());
      if (p.LastASN) {
        EXPECT_EQ(last["owner"]["asn"].GetInt64(), *p.LastASN);
      }
    }
    const std::string sentence = text(v["text"]);
    if (p.Peers) {
      ASSERT_TRUE(v["peers"].IsObject());
      EXPECT_EQ(v["peers"]["network_failing"].GetInt64(), p.Peers->NetworkFailing);
      EXPECT_EQ(v["peers"]["network_players"].GetInt64(), p.Peers->NetworkPlayers);
      EXPECT_EQ(v["peers"]["other_failing"].GetInt64(), p.Peers->OtherFailing);
      EXPECT_EQ(v["peers"]["other_players"].GetInt64(), p.Peers->OtherPlayers);
    }
    for (const std::string& part : p.Said)
      EXPECT_NE(sentence.find(part), std::string::npos) << part << " in " << sentence;
    for (const std::string& part : p.NeverSaid)
      EXPECT_EQ(sentence.find(part), std::string::npos) << part << " in " << sentence;
    // Every hop with its owner and segment.
    ASSERT_EQ(v["hops"].Size(), p.Check.ICMPTrace.size());
    for (rapidjson::SizeType h = 0; h < v["hops"].Size(); ++h) {
      const rapidjson::Value& hop = v["hops"][h];
      EXPECT_EQ(hop["lost"].GetBool(), p.Check.ICMPTrace[h].Lost);
      EXPECT_EQ(hop["segment"].IsNull(), p.Check.ICMPTrace[h].Lost);
    }
    texts.push_back(sentence);
  }

  // The page in a browser: every verdict in document order, with the same
  // kind, end, segment and sentence; the owners and their credit shown.
  auto dom = dumpDOM("http://127.0.0.1:" + std::to_string(port) + pagePath);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  std::size_t from = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const VerdictPattern& p = patterns[i];
    SCOPED_TRACE(p.Label);
    const std::string marks = "data-kind=\"" + p.Kind + "\" data-route-end=\"" + p.RouteEnd +
                              "\" data-segment=\"" + p.Segment.value_or("") + "\"";
    const std::size_t at = html.find(marks, from);
    ASSERT_NE(at, std::string::npos) << marks;
    const std::size_t said = html.find(texts[i], at);
    ASSERT_NE(said, std::string::npos) << texts[i];
    EXPECT_LT(said, html.find("</section>", at));
    from = said;
  }
}

class VerdictsThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string data = dir_.path() + "/data";
    fs::create_directories(data);
    const std::string passwordFile = dir_.path() + "/support-password";
    writeFile(passwordFile, kPassword + "\n");
    const std::string v4 = dir_.path() + "/asn-ipv4.csv";
    const std::string v6 = dir_.path() + "/asn-ipv6.csv";
    writeFile(v4, kPatternOwnersCSV);
    writeFile(v6, "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,64530,Hosting Co\n");
    service_ = std::make_unique<ServiceProcess>(
        data, std::vector<std::string>{"--support-password-file", passwordFile,
                                       "--provider-prefixes", kPatternProviderPrefixes,
                                       "--provider-asns", std::to_string(kPatternProviderASN),
                                       "--create-limit", "0", "--create-budget", "0",
                                       "--trusted-proxies", "127.0.0.1", "--ip-owners", v4, v6});
    ASSERT_TRUE(service_->started()) << service_->log();
    ASSERT_TRUE(service_->waitForLog("address owners loaded")) << service_->log();
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // Creates the report as sent from the client address from (through the
  // trusted proxy); gives its ID and the page's path.
  std::pair<std::string, std::string> create(const checker::Report& report,
                                             const std::string& from = kPatternPlayerIP) {
    auto created = httpRequest(service_->port(), "POST", "/api/report",
                               checker::writeReport(report), {"X-Forwarded-For: " + from});
    EXPECT_EQ(created.Status, 200) << created.Body;
    auto receipt = checker::readReportReceipt(created.Body);
    EXPECT_FALSE(receipt.Err) << created.Body;
    return {receipt.Value.ID, "/r/" + receipt.Value.URL.substr(receipt.Value.URL.rfind('/') + 1)};
  }

  // The other players of a pattern with peers, each a report of its own
  // from a network of its own: those of the player's ISP (198.18.0.0/16)
  // and those elsewhere (198.19.0.0 onwards, no owner known). The player's
  // own report is the one failing player of its network left out here.
  void sendPeers(const VerdictPattern& p) {
    checker::ServerCheck passing = patternTarget(p.Check.Name, {true, 21, ""}, {true, 21, ""},
                                                 {true, 21, ""}, p.Check.ICMPTrace);
    passing.Port = p.Check.Port;
    auto send = [&](const checker::ServerCheck& check, const std::string& from) {
      checker::Report report = reportOf({});
      report.PlayerIP = from;
      report.Servers = {check};
      create(report, from);
    };
    for (std::int64_t i = 1; i < p.Peers->NetworkPlayers; ++i)
      send(i < p.Peers->NetworkFailing ? p.Check : passing, "198.18." + std::to_string(i) + ".7");
    for (std::int64_t i = 0; i < p.Peers->OtherPlayers; ++i)
      send(i < p.Peers->OtherFailing ? p.Check : passing,
           "198." + std::to_string(19 + i / 256) + "." + std::to_string(i % 256) + ".7");
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

// The patterns whose targets are addresses: the listed names are resolved
// only inside a namespace with a DNS server of the test's own (below).
std::vector<VerdictPattern> addressPatterns() {
  std::vector<VerdictPattern> patterns;
  for (VerdictPattern& p : verdictPatterns())
    if (!p.ListedName) patterns.push_back(std::move(p));
  return patterns;
}

TEST_F(VerdictsThroughTheService, JSONAndPageGiveEachRouteItsVerdict) {
  const std::vector<VerdictPattern> patterns = addressPatterns();
  for (const VerdictPattern& p : patterns)
    if (p.Peers) sendPeers(p);
  const checker::Report report = reportOf(patterns);
  const auto [id, pagePath] = create(report);

  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Headers.at("cache-control"), "no-store");
  EXPECT_EQ(answer.Headers.at("content-type"), "application/json");
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  EXPECT_EQ(text(json["id"]), id);
  EXPECT_TRUE(json["created_ms"].IsInt64());
  EXPECT_TRUE(json["updated_ms"].IsInt64());
  EXPECT_GE(json["updated_ms"].GetInt64(), json["created_ms"].GetInt64());
  EXPECT_NE(text(json["created"]).find("UTC"), std::string::npos);
  // The document is the one the checker sent.
  ASSERT_TRUE(json["document"].IsObject());
  auto document = checker::readReport(serialised(json["document"]));
  ASSERT_FALSE(document.Err) << document.Err.text();
  EXPECT_EQ(document.Value, report);
  EXPECT_EQ(text(json["player"]["ip"]), kPatternPlayerIP);
  EXPECT_EQ(json["player"]["owner"]["asn"].GetInt64(), 64510);
  EXPECT_EQ(text(json["player"]["owner"]["name"]), "Player \"Home\" ISP");
  EXPECT_TRUE(json["summary"].IsNull());

  expectEachVerdict(service_->port(), patterns, json["verdicts"], pagePath);
  auto dom = dumpDOM("http://127.0.0.1:" + std::to_string(service_->port()) + pagePath);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  for (const char* shown :
       {"AS64510 Player \"Home\" ISP", "AS64520 Transit Net", "AS64530 Hosting Co",
        "AS64531 Hosting Backbone, Ltd", "провайдер игрока", "сеть хостинга",
        "IP Geolocation by DB-IP", "CC BY 4.0"})
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  EXPECT_EQ(testing::withoutOwnScript(html).find("<script"), std::string::npos);

  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "report-owners-segments.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = screenshot(
      "http://127.0.0.1:" + std::to_string(service_->port()) + pagePath, png, {1300, 9000});
  EXPECT_FALSE(shot) << shot.text();
  // As wide as a desktop and as narrow as a phone, long enough to hold every
  // verdict.
  for (const int width : {1280, 390}) {
    const fs::path sized = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) /
                           ("report-verdicts-" + std::to_string(width) + ".png");
    const checker::Error taken =
        screenshot("http://127.0.0.1:" + std::to_string(service_->port()) + pagePath, sized,
                   {width, width > 1000 ? 16000 : 30000});
    EXPECT_FALSE(taken) << taken.text();
  }
}

TEST_F(VerdictsThroughTheService, PlayerSideReportSaysTheConnectionWorks) {
  std::vector<VerdictPattern> side;
  const auto labels = playerSidePatterns();
  for (const VerdictPattern& p : verdictPatterns())
    if (std::find(labels.begin(), labels.end(), p.Label) != labels.end()) side.push_back(p);
  ASSERT_EQ(side.size(), labels.size());
  const auto [id, pagePath] = create(reportOf(side));
  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const std::string summary = text(json["summary"]);
  EXPECT_NE(summary.find("Интернет у игрока работает"), std::string::npos) << summary;
  EXPECT_NE(summary.find("защитное ПО"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Wi-Fi"), std::string::npos) << summary;
  const HTTPAnswer page = httpRequest(service_->port(), "GET", pagePath);
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find(summary), std::string::npos);
}

// A report whose only route ends at the player's ISP, while that ISP's
// players all fail and everyone else passes: the report-level word names
// the ISP's outage instead of the router and the protection software, in
// the JSON and on the page.
TEST_F(VerdictsThroughTheService, AnOutageOfThePlayersISPIsNamedForTheWholeReport) {
  const std::vector<VerdictPattern> patterns = verdictPatterns();
  const auto outage = std::find_if(patterns.begin(), patterns.end(), [](const VerdictPattern& p) {
    return p.Peers && p.Segment == "player_isp";
  });
  ASSERT_NE(outage, patterns.end());
  sendPeers(*outage);
  const auto [id, pagePath] = create(reportOf({*outage}));
  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const std::string summary = text(json["summary"]);
  EXPECT_NE(summary.find("Интернет у игрока работает"), std::string::npos) << summary;
  EXPECT_NE(summary.find("(AS64510 Player \"Home\" ISP)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("сбой у провайдера игрока"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("защитное ПО"), std::string::npos) << summary;
  const HTTPAnswer page = httpRequest(service_->port(), "GET", pagePath);
  ASSERT_EQ(page.Status, 200);
  std::string shown = summary;
  for (std::size_t at = shown.find('"'); at != std::string::npos; at = shown.find('"', at))
    shown.replace(at, 1, "&quot;");
  EXPECT_NE(page.Body.find(shown), std::string::npos) << page.Body;
}

// The quality streams of quality_patterns.h in one report: each verdict's
// "quality" in the support JSON, and on the page in a browser the same
// sentence under the same kind, the timeline and the hop table; a target
// not measured has "quality": null. Hostile texts in the member render
// inert. The page at a laptop's and a phone's width.
TEST_F(VerdictsThroughTheService, QualityVerdictsInJSONAndPage) {
  const std::vector<QualityPattern> patterns = qualityPatterns();
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-12-17T18:00:00+03:00";
  report.PlayerIP = kPatternPlayerIP;
  for (const QualityPattern& p : patterns) report.Servers.push_back(p.Check);
  // Not asked to measure: no quality at all.
  checker::ServerCheck plain = patterns.front().Check;
  plain.Quality.reset();
  plain.Port = 28099;
  report.Servers.push_back(plain);
  const auto [id, pagePath] = create(report);

  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const rapidjson::Value& verdicts = json["verdicts"];
  ASSERT_TRUE(verdicts.IsArray());
  ASSERT_EQ(verdicts.Size(), patterns.size() + 1);
  EXPECT_TRUE(verdicts[verdicts.Size() - 1]["quality"].IsNull());
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const QualityPattern& p = patterns[i];
    SCOPED_TRACE(p.Label);
    const rapidjson::Value& q = verdicts[static_cast<rapidjson::SizeType>(i)]["quality"];
    ASSERT_TRUE(q.IsObject());
    EXPECT_EQ(text(q["kind"]), p.Kind);
    // Only a lagging verdict is set beside other players; here the report
    // is the only one, so the player is all its view holds.
    const bool lagging =
        p.Kind == "loss_up" || p.Kind == "loss_down" || p.Kind == "loss_both" || p.Kind == "delay";
    ASSERT_EQ(q["peers"].IsObject(), lagging) << p.Kind;
    if (lagging) {
      EXPECT_EQ(q["peers"]["network_lagging"].GetInt64(), 1);
      EXPECT_EQ(q["peers"]["network_players"].GetInt64(), 1);
      EXPECT_EQ(q["peers"]["other_players"].GetInt64(), 0);
      EXPECT_EQ(text(q["peers"]["text"]), "");
    }
    const rapidjson::Value& from = q["loss_from"];
    ASSERT_EQ(from.IsObject(), p.LossFromTTL.has_value());
    if (p.LossFromTTL) {
      EXPECT_EQ(from["ttl"].GetInt64(), *p.LossFromTTL);
      EXPECT_EQ(text(from["segment"]), p.LossFromSegment.value_or(""));
      ASSERT_TRUE(from["owner"].IsObject());
      EXPECT_EQ(from["owner"]["asn"].GetInt64(), p.LossFromASN.value_or(0));
      EXPECT_FALSE(text(from["ip"]).empty());
      EXPECT_EQ(text(from["host"]), "bras.isp.example");
    }
    const std::string sentence = text(q["text"]);
    for (const std::string& part : p.Said)
      EXPECT_NE(sentence.find(part), std::string::npos) << part << " in " << sentence;
    for (const std::string& part : p.NeverSaid)
      EXPECT_EQ(sentence.find(part), std::string::npos) << part << " in " << sentence;
    texts.push_back(sentence);
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(service_->port()) + pagePath;
  auto dom = dumpDOM(url);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  std::size_t at = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const QualityPattern& p = patterns[i];
    SCOPED_TRACE(p.Label);
    at = html.find("data-quality-kind=\"" + p.Kind + "\"", at);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = html.find("</section>", at);
    const std::size_t said = html.find(texts[i], at);
    ASSERT_NE(said, std::string::npos) << texts[i];
    EXPECT_LT(said, end);
    const std::string block = html.substr(at, end - at);
    // A stream that ran is drawn; hops are tabled with their marks.
    EXPECT_EQ(block.find("<svg class=\"stream\"") != std::string::npos,
              p.Check.Quality->Stream.has_value());
    EXPECT_EQ(block.find("class=\"loss-from\"") != std::string::npos, p.LossFromTTL.has_value());
    EXPECT_EQ(block.find("class=\"limited\"") != std::string::npos, !p.RateLimited.empty());
    if (p.LossFromTTL) {
      EXPECT_NE(block.find("потери начинаются здесь"), std::string::npos);
      EXPECT_NE(block.find("class=\"lost\""), std::string::npos);  // the lossy seconds marked
    }
    if (!p.RateLimited.empty()) {
      EXPECT_NE(block.find("ограничивает ответы на ICMP"), std::string::npos);
    }
  }
  EXPECT_EQ(html.find("data-quality-kind", at + 1), std::string::npos);  // none for the plain one

  for (const int width : {1280, 390}) {
    const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) /
                         ("report-quality-" + std::to_string(width) + ".png");
    fs::create_directories(png.parent_path());
    const checker::Error taken = screenshot(url, png, {width, width > 1000 ? 9000 : 20000});
    EXPECT_FALSE(taken) << taken.text();
  }
}

TEST_F(VerdictsThroughTheService, HostileQualityValuesRenderInert) {
  checker::ServerCheck hostile =
      measuredTarget("<b>x</b>", 28100, qualityStream(3000, 3000, 0, 0, 0), qualityHops({}), "");
  // Every probe lost, round trips at the limits of what a report may hold.
  hostile.Quality->Stream->RTT.reset();
  for (checker::QualitySecond& second : hostile.Quality->Stream->Series) {
    second.P50Us = 0;
    second.MaxUs = 0;
  }
  checker::ServerCheck failed = measuredTarget("Not measured", 28101, std::nullopt, {},
                                               "<script>alert(1)</script>\" onload=\"x");
  checker::ServerCheck huge = measuredTarget(
      "Huge", 28102, qualityStream(3000, 0, 0, 50'000'000, 1'000'000), qualityHops({}));
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-12-17T18:00:00+03:00";
  report.PlayerIP = kPatternPlayerIP;
  report.Servers = {hostile, failed, huge};
  const auto [id, pagePath] = create(report);
  auto dom = dumpDOM("http://127.0.0.1:" + std::to_string(service_->port()) + pagePath);
  ASSERT_FALSE(dom.Err) << dom.Err.text();
  const std::string& html = dom.Value;
  EXPECT_EQ(withoutOwnScript(html).find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("data-quality-kind=\"loss_up\""), std::string::npos);
  EXPECT_NE(html.find("data-quality-kind=\"not_measured\""), std::string::npos);
  EXPECT_NE(html.find("data-quality-kind=\"delay\""), std::string::npos);
}

TEST_F(VerdictsThroughTheService, ReportAPIRefusesWhatItCannotAnswer) {
  const auto [id, pagePath] = create(reportOf({verdictPatterns().front()}));
  struct Case {
    const char* Label;
    std::string Path;
    bool SignedIn;
    int Status;
  };
  // An ID of the right alphabet and length that no report has.
  std::string unknown = id;
  unknown[0] = unknown[0] == 'A' ? 'B' : 'A';
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::vector<Case> cases = {
      {"signed in, stored ID", "/support/api/reports/" + id, true, 200},
      {"the ID as typed, in lower case", "/support/api/reports/" + lower, true, 200},
      {"no sign-in", "/support/api/reports/" + id, false, 401},
      {"unknown ID", "/support/api/reports/" + unknown, true, 404},
      {"too short", "/support/api/reports/ABC", true, 400},
      {"not of the alphabet", "/support/api/reports/" + id.substr(0, 7) + "%", true, 400},
      {"a path behind it", "/support/api/reports/" + id + "/../x", true, 400},
      {"empty", "/support/api/reports/", true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const HTTPAnswer answer = httpRequest(
        service_->port(), "GET", c.Path, "",
        c.SignedIn ? std::vector<std::string>{kAuthorization} : std::vector<std::string>{});
    EXPECT_EQ(answer.Status, c.Status) << answer.Body;
    const auto cache = answer.Headers.find("cache-control");
    ASSERT_NE(cache, answer.Headers.end());
    EXPECT_EQ(cache->second, "no-store");
    if (c.Status != 200) {
      EXPECT_EQ(answer.Body.find("\"verdicts\""), std::string::npos);
    }
  }
  const HTTPAnswer posted =
      httpRequest(service_->port(), "POST", "/support/api/reports/" + id, "", {kAuthorization});
  EXPECT_EQ(posted.Status, 405);
}

// The view across players in each failing verdict, through the running
// service: clients of several networks arrive through a trusted proxy
// (X-Forwarded-For), the owner table splits one /16 between two providers,
// and the JSON and the page give the same numbers and sentence.
// A service that knows two owners, Player Net (198.51.0.0/17) and Other Net
// (198.51.128.0/17), and takes the client from the proxy's header.
class PeersThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    const std::string data = dir_.path() + "/data";
    fs::create_directories(data);
    const std::string passwordFile = dir_.path() + "/support-password";
    writeFile(passwordFile, kPassword + "\n");
    const std::string owners = dir_.path() + "/asn-ipv4.csv";
    writeFile(owners,
              "198.51.0.0,198.51.127.255,64510,Player Net\n"
              "198.51.128.0,198.51.255.255,64520,Other Net\n");
    service_ = std::make_unique<ServiceProcess>(
        data,
        std::vector<std::string>{"--support-password-file", passwordFile, "--create-limit", "0",
                                 "--trusted-proxies", "127.0.0.1", "--ip-owners", owners});
    ASSERT_TRUE(service_->started()) << service_->log();
    ASSERT_TRUE(service_->waitForLog("address owners loaded")) << service_->log();
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // A report of these targets from the client the proxy names, claiming
  // player_ip claimed (which makes no player of its own): its ID and page.
  std::pair<std::string, std::string> send(const std::string& from, const std::string& claimed,
                                           std::vector<checker::ServerCheck> targets) {
    checker::Report report = checker::reportTemplate();
    report.Timestamp = "2026-12-17T18:00:00+03:00";
    report.PlayerIP = claimed;
    report.Servers = std::move(targets);
    const HTTPAnswer created =
        httpRequest(service_->port(), "POST", "/api/report", checker::writeReport(report),
                    {"X-Forwarded-For: " + from});
    EXPECT_EQ(created.Status, 200) << created.Body;
    auto receipt = checker::readReportReceipt(created.Body);
    EXPECT_FALSE(receipt.Err) << created.Body;
    return {receipt.Value.ID, "/r/" + receipt.Value.URL.substr(receipt.Value.URL.rfind('/') + 1)};
  }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(PeersThroughTheService, FailingVerdictComparesThePlayersNetworkWithTheRest) {
  const checker::ProtoResult ok{true, 21, ""};
  const checker::ProtoResult timeout{false, 0, "таймаут"};
  const checker::ProtoResult skipped{false, 0, "пропущено (нет ICMP)"};
  const std::vector<checker::HopInfo> cut = {at(1, "192.168.1.1"), at(2, "192.0.2.1"), quiet(3)};
  const std::vector<checker::HopInfo> through = {at(1, "192.168.1.1"), at(2, "192.0.2.1"),
                                                 at(3, "203.0.113.10")};
  const checker::ServerCheck failing = patternTarget("Main", timeout, skipped, skipped, cut);
  checker::ServerCheck other = patternTarget("Other", ok, ok, ok, through);
  other.Host = "203.0.113.20";
  const checker::ServerCheck passing = patternTarget("Main", ok, ok, ok, through);
  auto sendOne = [&](const std::string& from, bool fails, const std::string& claimed) {
    return send(from, claimed, {fails ? failing : passing, other});
  };
  // Player Net: three of four players fail; Other Net: one of three. One
  // Other Net client claims many addresses of Player Net: still one player,
  // of Other Net.
  sendOne("198.51.2.7", true, "198.51.2.7");
  sendOne("198.51.3.7", true, "198.51.3.7");
  sendOne("198.51.4.7", false, "198.51.4.7");
  sendOne("198.51.200.7", true, "198.51.200.7");
  for (int i = 0; i < 4; ++i)
    sendOne("198.51.201.7", false, "198.51." + std::to_string(10 + i) + ".1");
  sendOne("198.51.202.7", false, "198.51.202.7");
  const auto [id, pagePath] = sendOne("198.51.1.7", true, "198.51.1.7");
  const std::string sentence =
      "за последний час: не отвечает у 3 из 4 игроков вашей сети и у 1 из 3 остальных";

  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const rapidjson::Value& verdicts = json["verdicts"];
  ASSERT_TRUE(verdicts.IsArray());
  ASSERT_EQ(verdicts.Size(), 2u);
  const rapidjson::Value& peers = verdicts[0]["peers"];
  ASSERT_TRUE(peers.IsObject()) << answer.Body;
  struct Field {
    const char* Name;
    std::int64_t Value;
  };
  for (const Field& f : std::vector<Field>{{"network_failing", 3},
                                           {"network_players", 4},
                                           {"other_failing", 1},
                                           {"other_players", 3}}) {
    SCOPED_TRACE(f.Name);
    ASSERT_TRUE(peers[f.Name].IsInt64());
    EXPECT_EQ(peers[f.Name].GetInt64(), f.Value);
  }
  EXPECT_EQ(text(peers["text"]), sentence);
  // A verdict that does not fail carries no comparison.
  EXPECT_TRUE(verdicts[1]["peers"].IsNull()) << answer.Body;

  // The comparison is part of the verdict's sentence (3 of 4 here and 1 of
  // 3 elsewhere settle nothing, so the sentence gains it as it is), on the
  // page as in the JSON.
  const std::string verdictText = text(verdicts[0]["text"]);
  EXPECT_NE(verdictText.find(sentence), std::string::npos) << verdictText;
  const HTTPAnswer page = httpRequest(service_->port(), "GET", pagePath);
  ASSERT_EQ(page.Status, 200);
  const std::size_t shown = page.Body.find("<p class=\"sentence\">");
  ASSERT_NE(shown, std::string::npos) << page.Body;
  const std::string paragraph = page.Body.substr(shown, page.Body.find("</p>", shown) - shown);
  EXPECT_NE(paragraph.find(sentence), std::string::npos) << paragraph;

  const fs::path png = fs::path(REPORT_SERVICE_SCREENSHOT_DIR) / "report-peers.png";
  fs::create_directories(png.parent_path());
  const checker::Error shot = screenshot(
      "http://127.0.0.1:" + std::to_string(service_->port()) + pagePath, png, {1300, 2400});
  EXPECT_FALSE(shot) << shot.text();
}

// A lagging quality verdict beside other players who measured the same
// server: the figures and their sentence in the JSON and on the page.
TEST_F(PeersThroughTheService, LaggingVerdictComparesThePlayersNetworkWithTheRest) {
  const std::vector<QualityPattern> patterns = qualityPatterns();
  auto pattern = [&](const std::string& kind) {
    for (const QualityPattern& p : patterns)
      if (p.Kind == kind) return p.Check;
    ADD_FAILURE() << kind;
    return checker::ServerCheck{};
  };
  const checker::ServerCheck lossy = pattern("loss_up");
  checker::ServerCheck clean = pattern("good");
  clean.Host = lossy.Host;
  clean.Port = lossy.Port;
  auto sendOne = [&](const std::string& from, const checker::ServerCheck& check) {
    return send(from, from, {check});
  };
  // Player Net: four players lag; Other Net: five measure a clean stream,
  // one of them lagging first and clean since.
  for (int i = 2; i < 5; ++i) sendOne("198.51." + std::to_string(i) + ".7", lossy);
  sendOne("198.51.200.7", lossy);
  for (int i = 200; i < 205; ++i) sendOne("198.51." + std::to_string(i) + ".7", clean);
  const auto [id, pagePath] = sendOne("198.51.1.7", lossy);

  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const rapidjson::Value& quality = json["verdicts"][0]["quality"];
  ASSERT_TRUE(quality.IsObject()) << answer.Body;
  const rapidjson::Value& peers = quality["peers"];
  ASSERT_TRUE(peers.IsObject()) << answer.Body;
  const struct {
    const char* Name;
    std::int64_t Value;
  } fields[] = {
      {"network_lagging", 4}, {"network_players", 4}, {"other_lagging", 0}, {"other_players", 5}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.Name);
    ASSERT_TRUE(peers[f.Name].IsInt64());
    EXPECT_EQ(peers[f.Name].GetInt64(), f.Value);
  }
  const std::string said = text(peers["text"]);
  EXPECT_NE(said.find("лаги у 4 из 4 игроков вашей сети и у 0 из 5 игроков других сетей"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("у провайдера игрока"), std::string::npos) << said;
  EXPECT_NE(text(quality["text"]).find(said), std::string::npos);
  const HTTPAnswer page = httpRequest(service_->port(), "GET", pagePath);
  ASSERT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find(said), std::string::npos);
}

// The patterns whose targets are listed names, through a service that
// resolves them itself: inside the network namespace of run_with_fake_dns,
// whose DNS server answers from fixtures/listed_hosts_dns.txt (ctest:
// ListedNamesFakeDNS). Anywhere else a lookup would reach the machine's
// own resolver, so the test skips.
TEST(ListedNamesThroughTheService, TheServiceFindsItsTargetsByAddress) {
  const char* inside = std::getenv("CHECKER_TEST_FAKE_DNS");
  if (inside == nullptr || std::string(inside) != "1")
    GTEST_SKIP() << "runs only inside run_with_fake_dns (ctest: ListedNamesFakeDNS)";
  std::vector<VerdictPattern> patterns;
  for (VerdictPattern& p : verdictPatterns())
    if (p.ListedName) patterns.push_back(std::move(p));
  ASSERT_FALSE(patterns.empty());
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string data = dir.path() + "/data";
  fs::create_directories(data);
  std::string list = "[";
  for (const VerdictPattern& p : patterns)
    list += std::string(list.size() > 1 ? "," : "") + R"({"name":")" + p.Check.Name +
            R"(","host":")" + p.Check.Host + R"(","ports":[)" + std::to_string(p.Check.Port) + "]}";
  writeFile(data + "/servers.json", list + "]");
  const std::string passwordFile = dir.path() + "/support-password";
  writeFile(passwordFile, kPassword + "\n");
  const std::string owners = dir.path() + "/asn-ipv4.csv";
  writeFile(owners, kPatternOwnersCSV);
  ServiceProcess service(
      data, {"--support-password-file", passwordFile, "--provider-prefixes",
             kPatternProviderPrefixes, "--provider-asns", std::to_string(kPatternProviderASN),
             "--create-limit", "0", "--trusted-proxies", "127.0.0.1", "--ip-owners", owners});
  ASSERT_TRUE(service.started()) << service.log();
  ASSERT_TRUE(service.waitForLog("address owners loaded")) << service.log();
  ASSERT_TRUE(
      service.waitForLog("listed hosts resolved: " + std::to_string(kPatternListedHosts.size()) +
                         " of " + std::to_string(kPatternListedHosts.size())))
      << service.log();

  checker::Report report = reportOf(patterns);
  const HTTPAnswer created =
      httpRequest(service.port(), "POST", "/api/report", checker::writeReport(report),
                  {std::string("X-Forwarded-For: ") + kPatternPlayerIP});
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto receipt = checker::readReportReceipt(created.Body);
  ASSERT_FALSE(receipt.Err) << created.Body;
  const std::string pagePath = "/r/" + receipt.Value.URL.substr(receipt.Value.URL.rfind('/') + 1);
  const HTTPAnswer answer = httpRequest(
      service.port(), "GET", "/support/api/reports/" + receipt.Value.ID, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  expectEachVerdict(service.port(), patterns, json["verdicts"], pagePath);
  service.stop();
}

}  // namespace
}  // namespace reportsvc::testing

namespace reportsvc::testing {
namespace {

// A quality member is stored as it came and served back inside document; a
// nonsensical one is refused beside it.
TEST_F(VerdictsThroughTheService, QualityIsStoredAndServedBackUnchanged) {
  checker::Report report = reportOf({verdictPatterns().front()});
  checker::QualityReport quality;
  quality.Seconds = 10;
  quality.IntervalMs = 20;
  checker::QualityStream stream;
  stream.Sent = 500;
  stream.Answered = 480;
  stream.LostUp = 15;
  stream.LostDown = 5;
  stream.RTT = checker::QualityRTT{20000, 31000, 36000, 50000, 80000};
  stream.JitterUpUs = 3000;
  stream.JitterDownUs = 300;
  stream.ScheduleErrorUs = 90;
  stream.Series = {{250, 10, 31000, 80000}, {250, 10, 31000, 60000}};
  quality.Stream = stream;
  quality.Hops = {{1, "198.51.100.1", 10, 10, 800, 900}, {2, "203.0.113.1", 10, 8, 9000, 9900}};
  quality.LossFromTTL = 2;
  report.Servers[0].Quality = quality;
  const auto [id, pagePath] = create(report);
  (void)pagePath;

  const HTTPAnswer answer =
      httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  rapidjson::Document json;
  json.Parse(answer.Body.data(), answer.Body.size());
  ASSERT_FALSE(json.HasParseError()) << answer.Body;
  const rapidjson::Value& servers = json["document"]["servers"];
  ASSERT_TRUE(servers.IsArray());
  // The member's own bytes, as the writer made them (all ASCII, so the
  // service's JSON writer gives them back the same).
  const std::string written = checker::writeReport(report);
  const std::string member = written.substr(written.find("\"quality\":") + 10);
  EXPECT_EQ(serialised(servers[0]["quality"]) + "}]}", member);
  auto document = checker::readReport(serialised(json["document"]));
  ASSERT_FALSE(document.Err) << document.Err.text();
  EXPECT_EQ(document.Value, report);

  checker::Report nonsense = report;
  nonsense.Servers[0].Quality->Stream->Answered = 501;  // above sent
  auto refused =
      httpRequest(service_->port(), "POST", "/api/report", checker::writeReport(nonsense));
  EXPECT_EQ(refused.Status, 400) << refused.Body;
  EXPECT_NE(refused.Body.find("quality"), std::string::npos) << refused.Body;
}

}  // namespace
}  // namespace reportsvc::testing
