// The running service asks a target's responder (a stand-in on loopback that
// records what it is asked) for a trace back to the address a failing report
// came from: never the document's player_ip, once per player network and
// target per interval, and never at the cost of the report's own answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "management_stand_in.h"
#include "postgres_server.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "s3cret-Pa55-long";
const std::string kAuthorization = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";
const std::string kKey = "0123456789abcdef0123456789ABCDEF";
const std::string kForgedPlayerIP = "203.0.113.99";

// A target whose ports fail while its host answers, and one that passes.
checker::Report reportWith(bool failing, bool passingToo = false) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = kForgedPlayerIP;
  checker::ServerCheck check;
  check.Name = "Game";
  check.Host = "192.0.2.10";
  check.Port = 27015;
  check.ICMP = {true, 20, ""};
  check.TCP =
      failing ? checker::ProtoResult{false, 0, "таймаут"} : checker::ProtoResult{true, 21, ""};
  check.UDP =
      failing ? checker::ProtoResult{false, 0, "нет ответа"} : checker::ProtoResult{true, 21, ""};
  check.ICMPTrace = {{1, "198.51.100.1", "", 3, false}, {2, "192.0.2.10", "", 20, false}};
  report.Servers.push_back(check);
  if (passingToo) {
    check.Host = "192.0.2.11";
    check.TCP = check.UDP = {true, 21, ""};
    report.Servers.push_back(check);
  }
  return report;
}

rapidjson::Document parsed(const std::string& body) {
  rapidjson::Document json;
  json.Parse(body.data(), body.size());
  return json;
}

// A loopback port that nothing listens on.
std::uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ReturnTracesThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(standIn_.port() != 0, true); }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // Starts the service with the stand-in as 192.0.2.10's and 192.0.2.11's
  // responder (or the given port); extra settings after.
  void start(std::vector<std::string> extra = {}, std::uint16_t port = 0,
             bool withEndpoints = true) {
    const std::string data = dir_.path() + "/data";
    writeData(data, port);
    std::vector<std::string> args = {"--support-password-file", dir_.path() + "/support-password",
                                     "--trusted-proxies",       "127.0.0.1",
                                     "--create-limit",          "0",
                                     "--create-budget",         "0"};
    if (withEndpoints) {
      args.push_back("--management-endpoints");
      args.push_back("management.json");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<ServiceProcess>(data, args);
    ASSERT_TRUE(service_->started()) << service_->log();
  }

  // A data folder naming the stand-in (or the given port) as the responder
  // of 192.0.2.10 and 192.0.2.11.
  void writeData(const std::string& data, std::uint16_t port = 0) {
    fs::create_directories(data);
    writeFile(data + "/servers.json", R"([{"name":"Game","host":"192.0.2.10","ports":[27015]},)"
                                      R"({"name":"Other","host":"192.0.2.11","ports":[27015]}])");
    writeFile(dir_.path() + "/support-password", kPassword + "\n");
    writeFile(data + "/game.key", kKey + "\n", 0600);
    const std::string at = "127.0.0.1:" + std::to_string(port ? port : standIn_.port());
    writeFile(data + "/management.json",
              R"([{"host":"192.0.2.10","management":")" + at +
                  R"(","key_file":"game.key"},{"host":"192.0.2.11","management":")" + at +
                  R"(","key_file":"game.key"}])");
  }

  struct Created {
    std::string ID, Key;
    double Seconds = 0;
  };
  Created create(const checker::Report& report, const std::string& from,
                 std::uint16_t servicePort = 0) {
    const auto start = Clock::now();
    auto answer = httpRequest(servicePort ? servicePort : service_->port(), "POST", "/api/report",
                              checker::writeReport(report), {"X-Forwarded-For: " + from});
    Created created;
    created.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    auto receipt = checker::readReportReceipt(answer.Body);
    EXPECT_FALSE(receipt.Err) << answer.Body;
    created.ID = receipt.Value.ID;
    created.Key = receipt.Value.Key;
    return created;
  }

  std::string supportJSON(const std::string& id) {
    auto answer =
        httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return answer.Body;
  }

  // The report's support JSON once its return routes hold count entries.
  rapidjson::Document withRoutes(const std::string& id, rapidjson::SizeType count = 1) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      rapidjson::Document json = parsed(supportJSON(id));
      if (Clock::now() > until || (json.IsObject() && json["return_routes"].IsArray() &&
                                   json["return_routes"].Size() >= count))
        return json;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::vector<std::string> targetsAsked() const {
    std::vector<std::string> targets;
    for (const auto& seen : standIn_.seen()) targets.push_back(seen.TargetText);
    return targets;
  }

  TempDir dir_;
  ManagementStandIn standIn_{kKey};
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ReturnTracesThroughTheService, TracesBackToTheAddressSeenNeverToPlayerIP) {
  start();
  const Created created = create(reportWith(true, true), "198.51.100.7");
  ASSERT_TRUE(standIn_.waitFor(1)) << service_->log();
  rapidjson::Document json = withRoutes(created.ID);
  ASSERT_TRUE(json.IsObject());

  const auto seen = standIn_.seen();
  ASSERT_EQ(seen.size(), 1u) << "the passing target is not traced";
  EXPECT_TRUE(seen[0].Genuine) << seen[0].Line;
  EXPECT_EQ(seen[0].TargetText, "198.51.100.7");
  EXPECT_EQ(seen[0].Request.MaxHops, 30);
  EXPECT_EQ(seen[0].Line.find(kForgedPlayerIP), std::string::npos) << seen[0].Line;

  const rapidjson::Value& routes = json["return_routes"];
  ASSERT_EQ(routes.Size(), 1u);
  EXPECT_STREQ(routes[0]["host"].GetString(), "192.0.2.10");
  EXPECT_EQ(routes[0]["port"].GetInt64(), 27015);
  EXPECT_NE(std::string(routes[0]["traced_at"].GetString()).find("UTC"), std::string::npos);
  EXPECT_STREQ(routes[0]["ends"].GetString(), "silent");
  EXPECT_TRUE(routes[0]["error"].IsNull());
  const rapidjson::Value& hops = routes[0]["hops"];
  ASSERT_EQ(hops.Size(), 3u);
  EXPECT_EQ(hops[0]["ttl"].GetInt64(), 1);
  EXPECT_STREQ(hops[0]["ip"].GetString(), "203.0.113.1");
  EXPECT_EQ(hops[0]["ms"].GetInt64(), 1);
  EXPECT_EQ(hops[0]["lost"].GetInt64(), 0);
  EXPECT_TRUE(hops[2]["ip"].IsNull());
  EXPECT_TRUE(hops[2]["ms"].IsNull());
  EXPECT_EQ(hops[2]["lost"].GetInt64(), 3);

  // The way there reached the target; the way back died after hop 2.
  const rapidjson::Value& verdicts = json["verdicts"];
  ASSERT_EQ(verdicts.Size(), 2u);
  const rapidjson::Value& back = verdicts[0]["return_path"];
  EXPECT_STREQ(back["kind"].GetString(), "breaks_back");
  ASSERT_TRUE(back["break_at"].IsObject());
  EXPECT_EQ(back["break_at"]["ttl"].GetInt64(), 2);
  EXPECT_STREQ(back["break_at"]["ip"].GetString(), "198.51.100.1");
  EXPECT_NE(std::string(back["text"].GetString()).find("обратный маршрут"), std::string::npos);
  EXPECT_STREQ(verdicts[1]["return_path"]["kind"].GetString(), "not_traced");
  EXPECT_TRUE(verdicts[1]["return_path"]["break_at"].IsNull());
}

TEST_F(ReturnTracesThroughTheService, OncePerPlayerNetworkAndTargetPerInterval) {
  start({"--return-trace-interval", "3"});
  const auto started = Clock::now();
  const Created first = create(reportWith(true), "198.51.100.7");
  ASSERT_TRUE(standIn_.waitFor(1)) << service_->log();
  withRoutes(first.ID);
  // The pass's updates, another player of the same /24, and a player
  // elsewhere, whose ask shows the others were handled before it.
  for (int i = 0; i < 2; ++i) {
    auto updated =
        httpRequest(service_->port(), "PUT", "/api/report/" + first.Key,
                    checker::writeReport(reportWith(true)), {"X-Forwarded-For: 198.51.100.7"});
    EXPECT_EQ(updated.Status, 200) << updated.Body;
  }
  const Created neighbour = create(reportWith(true), "198.51.100.200");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  create(reportWith(true), "203.0.113.5");
  ASSERT_TRUE(standIn_.waitFor(2)) << service_->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_LT(Clock::now() - started, std::chrono::seconds(3)) << "the machine was too slow to tell";
  EXPECT_EQ(targetsAsked(), (std::vector<std::string>{"198.51.100.7", "203.0.113.5"}));
  EXPECT_EQ(parsed(supportJSON(neighbour.ID))["return_routes"].Size(), 0u);

  // Once the interval is over, the network is traced again.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(3300));
  const Created later = create(reportWith(true), "198.51.100.9");
  ASSERT_TRUE(standIn_.waitFor(3)) << service_->log();
  EXPECT_EQ(targetsAsked().back(), "198.51.100.9");
  EXPECT_EQ(withRoutes(later.ID)["return_routes"].Size(), 1u);
}

TEST_F(ReturnTracesThroughTheService, ASilentResponderNeverDelaysTheReportsAnswer) {
  standIn_.setMode(ManagementStandIn::Mode::Silent);
  standIn_.Hold = std::chrono::seconds(8);
  start({"--return-trace-timeout", "2"});
  // More players than asks at once: some wait in the queue, none holds a
  // report's answer.
  std::vector<Created> created;
  for (int i = 0; i < 6; ++i)
    created.push_back(create(reportWith(true), "198.51." + std::to_string(i) + ".7"));
  for (const Created& c : created) EXPECT_LT(c.Seconds, 1.5) << c.ID;
  ASSERT_TRUE(standIn_.waitFor(4)) << service_->log();
  // Each ask gives up at its timeout, and says so beside its report.
  rapidjson::Document json = withRoutes(created[0].ID);
  ASSERT_EQ(json["return_routes"].Size(), 1u) << service_->log();
  const std::string error = json["return_routes"][0]["error"].GetString();
  EXPECT_NE(error.find("none within the deadline"), std::string::npos) << error;
  EXPECT_STREQ(json["return_routes"][0]["ends"].GetString(), "error");
  EXPECT_STREQ(json["verdicts"][0]["return_path"]["kind"].GetString(), "not_traced");
}

// While the responder holds every ask, 4 run at once and 64 wait; past
// them an ask is dropped and counted, and every report is still answered.
TEST_F(ReturnTracesThroughTheService, AsksAreBoundedInNumberAndQueue) {
  standIn_.setMode(ManagementStandIn::Mode::Silent);
  standIn_.Hold = std::chrono::seconds(30);
  start({"--return-trace-timeout", "30"});
  const auto started = Clock::now();
  for (int i = 0; i < 70; ++i) {
    const Created created = create(reportWith(true), "198.51." + std::to_string(i) + ".7");
    EXPECT_LT(created.Seconds, 1.5);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_LT(Clock::now() - started, std::chrono::seconds(25)) << "the machine was too slow to tell";
  EXPECT_EQ(standIn_.seen().size(), 4u);
  auto metrics = httpRequest(service_->port(), "GET", "/metrics", "", {kAuthorization});
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_NE(metrics.Body.find("quorvel_return_traces_total{outcome=\"queue_full\"} 2\n"),
            std::string::npos)
      << metrics.Body;
  EXPECT_NE(metrics.Body.find("quorvel_return_traces_total{outcome=\"traced\"} 0\n"),
            std::string::npos);
}

TEST_F(ReturnTracesThroughTheService, AnAbsentResponderIsAnErrorBesideTheReport) {
  start({}, closedPort());
  const Created created = create(reportWith(true), "198.51.100.7");
  EXPECT_LT(created.Seconds, 1.5);
  rapidjson::Document json = withRoutes(created.ID);
  ASSERT_EQ(json["return_routes"].Size(), 1u) << service_->log();
  const std::string error = json["return_routes"][0]["error"].GetString();
  EXPECT_NE(error.find("connect 127.0.0.1:"), std::string::npos) << error;
  EXPECT_TRUE(json["return_routes"][0]["hops"].Empty());
}

// What a responder answered that is not a trace is kept as the reason; an
// answer that does not carry this request's MAC is not believed.
TEST_F(ReturnTracesThroughTheService, RefusedOrForgedAnswersAreNotTraces) {
  start({"--return-trace-interval", "1"});
  const struct {
    ManagementStandIn::Mode Mode;
    const char* Error;
  } cases[] = {{ManagementStandIn::Mode::Refuse, "refused: target private"},
               {ManagementStandIn::Mode::WrongMAC, "MAC does not hold"}};
  int n = 0;
  for (const auto& c : cases) {
    standIn_.setMode(c.Mode);
    const Created created = create(reportWith(true), "198.51.10" + std::to_string(n++) + ".7");
    rapidjson::Document json = withRoutes(created.ID);
    ASSERT_EQ(json["return_routes"].Size(), 1u) << service_->log();
    const std::string error = json["return_routes"][0]["error"].GetString();
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    EXPECT_TRUE(json["return_routes"][0]["hops"].Empty());
    EXPECT_STREQ(json["verdicts"][0]["return_path"]["kind"].GetString(), "not_traced");
  }
}

TEST_F(ReturnTracesThroughTheService, WithoutEndpointsNothingIsAskedAndNothingTraced) {
  start({}, 0, false);
  const Created created = create(reportWith(true), "198.51.100.7");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(standIn_.seen().empty());
  rapidjson::Document json = parsed(supportJSON(created.ID));
  EXPECT_EQ(json["return_routes"].Size(), 0u);
  const rapidjson::Value& back = json["verdicts"][0]["return_path"];
  EXPECT_STREQ(back["kind"].GetString(), "not_traced");
  EXPECT_TRUE(back["break_at"].IsNull());
  EXPECT_STREQ(back["text"].GetString(), "Обратный маршрут не трассировался.");
}

// A file that does not read stops the start; one that goes bad later keeps
// the endpoints in service.
TEST_F(ReturnTracesThroughTheService, ABadEndpointsFileStopsTheStartOnly) {
  start();
  const std::string data = dir_.path() + "/data";
  writeFile(data + "/management.json", R"([{"host":"192.0.2.10"}])");
  ASSERT_TRUE(service_->waitForLog("keeping the last good endpoints")) << service_->log();
  create(reportWith(true), "198.51.100.7");
  ASSERT_TRUE(standIn_.waitFor(1)) << service_->log();
  service_->stop();

  ServiceProcess refused(data, {"--management-endpoints", "management.json"}, false);
  EXPECT_EQ(refused.wait(std::chrono::seconds(20)), 1) << refused.log();
  EXPECT_NE(refused.log().find("entry 1: management is missing"), std::string::npos)
      << refused.log();
}

// Two instances on one PostgreSQL, each getting a report of the same
// player network and target at the same moment: the responder is asked
// once per network, whichever instance wins the claim.
TEST_F(ReturnTracesThroughTheService, TwoInstancesOnOnePostgreSQLAskOnce) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  std::vector<std::unique_ptr<ServiceProcess>> instances;
  for (const char* name : {"/a", "/b"}) {
    const std::string data = dir_.path() + name;
    writeData(data);
    instances.push_back(std::make_unique<ServiceProcess>(
        data, std::vector<std::string>{"--database", url.Value, "--trusted-proxies", "127.0.0.1",
                                       "--create-limit", "0", "--create-budget", "0",
                                       "--management-endpoints", "management.json"}));
    ASSERT_TRUE(instances.back()->started()) << instances.back()->log();
  }
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    const std::string network = "198.51." + std::to_string(20 + round) + ".";
    std::vector<std::thread> players;
    for (int i = 0; i < 2; ++i)
      players.emplace_back([&, i] {
        create(reportWith(true), network + std::to_string(7 + i), instances[i]->port());
      });
    for (std::thread& player : players) player.join();
  }
  ASSERT_TRUE(standIn_.waitFor(kRounds)) << instances[0]->log() << instances[1]->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::string> networks;
  for (const std::string& target : targetsAsked())
    networks.push_back(target.substr(0, target.rfind('.')));
  std::sort(networks.begin(), networks.end());
  std::vector<std::string> once;
  for (int round = 0; round < kRounds; ++round)
    once.push_back("198.51." + std::to_string(20 + round));
  EXPECT_EQ(networks, once);
  for (auto& instance : instances) instance->stop();
}

}  // namespace
}  // namespace reportsvc::testing
