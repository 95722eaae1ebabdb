// The service and the real responder in a network namespace this test makes
// (through a user namespace when not root): the service's side (loopback,
// and 198.51.100.1 on a veth), a router behind it (198.51.100.2) that
// forwards 203.0.113.16/28 to a player's namespace (203.0.113.20, two hops
// away), where 203.0.113.21 is nobody's and its packets are dropped
// silently. Reports come in through a
// trusted proxy naming the player; each forges another player_ip. The
// responder traces to the address the service saw, and what the trace
// found is read beside the way there.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "formats/records.h"
#include "responder_process.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t gRouter = -1;  // the other namespaces live as long as these
pid_t gPlayer = -1;
bool gNamespace = false;

const char* kSetup = R"lab(set -e
ip link set lo up
unshare -n sleep 600 &
router=$!
unshare -n sleep 600 &
player=$!
echo $router $player
for pid in $router $player; do
  for i in 1 2 3 4 5 6 7 8 9 10; do
    [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
done
ip link add v0 type veth peer name v1 netns $router
ip addr add 198.51.100.1/24 dev v0
ip link set v0 up
ip route add 203.0.113.0/24 via 198.51.100.2
echo "0 0" > /proc/sys/net/ipv4/ping_group_range
nsenter -t $router -n sh -c 'set -e; ip link set lo up; ip link set v1 up
  ip addr add 198.51.100.2/24 dev v1; sysctl -qw net.ipv4.ip_forward=1
  ip link add v2 type veth peer name v3 netns '$player'
  ip addr add 192.0.2.129/30 dev v2; ip link set v2 up
  ip route add 203.0.113.16/28 via 192.0.2.130' >&2
nsenter -t $player -n sh -c 'set -e; ip link set lo up; ip link set v3 up
  ip addr add 192.0.2.130/30 dev v3; ip addr add 203.0.113.20/32 dev lo
  ip route add default via 192.0.2.129' >&2
)lab";

bool enterLab() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNET) != 0) return false;
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  char script[] = "/tmp/return_trace_lab_XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) return false;
  ::close(fd);
  std::ofstream(script) << kSetup;
  FILE* out = popen(("sh " + std::string(script)).c_str(), "r");
  if (out == nullptr) {
    std::remove(script);
    return false;
  }
  int router = -1, player = -1;
  if (std::fscanf(out, "%d %d", &router, &player) != 2) router = player = -1;
  const int status = pclose(out);
  std::remove(script);
  if (router > 0) gRouter = router;
  if (player > 0) gPlayer = player;
  return status == 0 && router > 0 && player > 0;
}

const std::string kManagementKey = "mK4t9Qv2Lx7Wc1Rz8Bn3Hd6Jf0Ps5Yau";
const std::string kPassword = "s3cret-Pa55-long";
const std::string kAuthorization = "Authorization: Basic c3VwcG9ydDpzM2NyZXQtUGE1NS1sb25n";

// The player's ports fail while the way there reaches the game server.
checker::Report failingReport(const std::string& playerIP) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = playerIP;
  checker::ServerCheck check;
  check.Name = "Game";
  check.Host = "192.0.2.10";
  check.Port = 27015;
  check.ICMP = {true, 20, ""};
  check.TCP = {false, 0, "таймаут"};
  check.UDP = {false, 0, "нет ответа"};
  check.ICMPTrace = {{1, "192.0.2.129", "", 3, false}, {2, "192.0.2.10", "", 20, false}};
  report.Servers.push_back(check);
  return report;
}

// A member's text; "(not a text)" otherwise, so a wrong answer fails the
// test instead of the process.
std::string textOf(const rapidjson::Value& value) {
  return value.IsString() ? std::string(value.GetString(), value.GetStringLength())
                          : "(not a text)";
}

class ReturnTraceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNamespace) GTEST_SKIP() << "no network namespace could be made here";
    const std::string keyFile = dir_.path() + "/management.key";
    writeFile(keyFile, kManagementKey + "\n", 0600);
    management_ = responder::testing::freePort();
    responder_ = std::make_unique<responder::testing::ResponderProcess>(
        std::vector<std::string>{"--port", std::to_string(responder::testing::freePort()), "--bind",
                                 "127.0.0.1", "--management-port", std::to_string(management_),
                                 "--management-bind", "127.0.0.1", "--management-key-file", keyFile,
                                 "--allow-documentation-targets", "--trace-deadline", "6"});
    ASSERT_TRUE(responder_->waitFor("started:")) << responder_->output();
    const std::string data = dir_.path() + "/data";
    fs::create_directories(data);
    writeFile(data + "/servers.json", R"([{"name":"Game","host":"192.0.2.10","ports":[27015]}])");
    writeFile(data + "/game.key", kManagementKey, 0600);
    writeFile(data + "/management.json", R"([{"host":"192.0.2.10","management":"127.0.0.1:)" +
                                             std::to_string(management_) +
                                             R"(","key_file":"game.key"}])");
    writeFile(dir_.path() + "/password", kPassword + "\n");
    service_ = std::make_unique<ServiceProcess>(
        data, std::vector<std::string>{"--support-password-file", dir_.path() + "/password",
                                       "--trusted-proxies", "127.0.0.1", "--management-endpoints",
                                       "management.json", "--provider-prefixes", "192.0.2.0/24"});
    ASSERT_TRUE(service_->started()) << service_->log();
  }
  void TearDown() override {
    if (service_) service_->stop();
  }

  // Creates the report as a proxy in front of the service names from, and
  // reads its support JSON once the route back is stored.
  rapidjson::Document reportFrom(const std::string& from, const std::string& playerIP) {
    auto created =
        httpRequest(service_->port(), "POST", "/api/report",
                    checker::writeReport(failingReport(playerIP)), {"X-Forwarded-For: " + from});
    EXPECT_EQ(created.Status, 200) << created.Body;
    const std::string id = checker::readReportReceipt(created.Body).Value.ID;
    rapidjson::Document json;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      auto answer =
          httpRequest(service_->port(), "GET", "/support/api/reports/" + id, "", {kAuthorization});
      json.Parse(answer.Body.data(), answer.Body.size());
      if (json.IsObject() && json["return_routes"].IsArray() && json["return_routes"].Size() > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return json;
  }

  TempDir dir_;
  std::uint16_t management_ = 0;
  std::unique_ptr<responder::testing::ResponderProcess> responder_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ReturnTraceLab, TheResponderTracesToTheAddressTheServiceSaw) {
  // player_ip names an address nobody has: a trace there would never arrive.
  rapidjson::Document json = reportFrom("203.0.113.20", "203.0.113.21");
  ASSERT_TRUE(json.IsObject() && json["return_routes"].Size() == 1) << service_->log();
  const rapidjson::Value& route = json["return_routes"][0];
  EXPECT_TRUE(route["error"].IsNull()) << textOf(route["error"]);
  EXPECT_EQ(textOf(route["ends"]), "reached");
  const rapidjson::Value& hops = route["hops"];
  ASSERT_EQ(hops.Size(), 2u);
  EXPECT_EQ(textOf(hops[0]["ip"]), "198.51.100.2");
  EXPECT_EQ(textOf(hops[1]["ip"]), "203.0.113.20");
  EXPECT_EQ(hops[1]["lost"].GetInt64(), 0);
  EXPECT_EQ(textOf(json["verdicts"][0]["return_path"]["kind"]), "symmetric");
  EXPECT_EQ(responder_->stop(), 0);
  EXPECT_NE(responder_->output().find("management: served 1;"), std::string::npos)
      << responder_->output();
}

TEST_F(ReturnTraceLab, ABreakOnTheWayBackIsNamed) {
  rapidjson::Document json = reportFrom("203.0.113.21", "203.0.113.20");
  ASSERT_TRUE(json.IsObject() && json["return_routes"].Size() == 1) << service_->log();
  const rapidjson::Value& route = json["return_routes"][0];
  EXPECT_NE(textOf(route["ends"]), "reached");
  ASSERT_GE(route["hops"].Size(), 2u);
  EXPECT_EQ(textOf(route["hops"][0]["ip"]), "198.51.100.2");
  EXPECT_TRUE(route["hops"][1]["ip"].IsNull());
  const rapidjson::Value& back = json["verdicts"][0]["return_path"];
  EXPECT_EQ(textOf(back["kind"]), "breaks_back");
  ASSERT_TRUE(back["break_at"].IsObject());
  EXPECT_EQ(back["break_at"]["ttl"].GetInt64(), 1);
  EXPECT_EQ(textOf(back["break_at"]["ip"]), "198.51.100.2");
  EXPECT_NE(textOf(back["text"]).find("198.51.100.2"), std::string::npos) << textOf(back["text"]);
}

// The responder is the last guard: a private address the service saw is
// refused there and the refusal kept beside the report.
TEST_F(ReturnTraceLab, APrivateAddressIsRefusedByTheResponder) {
  rapidjson::Document json = reportFrom("10.20.30.40", "203.0.113.20");
  ASSERT_TRUE(json.IsObject() && json["return_routes"].Size() == 1) << service_->log();
  const std::string error = textOf(json["return_routes"][0]["error"]);
  EXPECT_NE(error.find("refused: target private"), std::string::npos) << error;
  EXPECT_EQ(textOf(json["verdicts"][0]["return_path"]["kind"]), "not_traced");
}

}  // namespace
}  // namespace reportsvc::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing) reportsvc::testing::gNamespace = reportsvc::testing::enterLab();
  const int result = RUN_ALL_TESTS();
  for (pid_t pid : {reportsvc::testing::gRouter, reportsvc::testing::gPlayer}) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return result;
}
