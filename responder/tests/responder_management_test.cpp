// The management listener against the real binary, in a network namespace
// this test makes: the responder's side (198.51.100.1 on a veth, loopback)
// and a router namespace behind it (198.51.100.2) that owns 203.0.113.5 and
// 192.0.2.5, forwards 203.0.113.16/28 to a third namespace (a player at
// 203.0.113.20, two hops away), answers for the rest of 203.0.113.0/24 with
// unreachables and drops 203.0.113.64/26 silently. Every request is written
// by hand.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "management_request.h"
#include "platform/crypto.h"
#include "platform/posix/fd.h"
#include "responder_process.h"

namespace responder::testing {
namespace {

using checker::protocol::traceRequestLine;

using checker::platform::posix::FD;

pid_t gRouter = -1;  // the router's and the player's namespaces live as long as these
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
ip route add 192.0.2.0/24 via 198.51.100.2
echo "0 0" > /proc/sys/net/ipv4/ping_group_range
nsenter -t $router -n sh -c 'set -e; ip link set lo up; ip link set v1 up
  ip addr add 198.51.100.2/24 dev v1; ip addr add 203.0.113.5/32 dev lo
  ip addr add 192.0.2.5/32 dev lo; sysctl -qw net.ipv4.ip_forward=1
  ip route add blackhole 203.0.113.64/26
  ip link add v2 type veth peer name v3 netns '$player'
  ip addr add 192.0.2.129/30 dev v2; ip link set v2 up
  ip route add 203.0.113.16/28 via 192.0.2.130' >&2
nsenter -t $player -n sh -c 'set -e; ip link set lo up; ip link set v3 up
  ip addr add 192.0.2.130/30 dev v3; ip addr add 203.0.113.20/32 dev lo
  ip route add default via 192.0.2.129' >&2
)lab";

// Moves this process into a network namespace of its own (through a user
// namespace when not root) and builds the lab in it.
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
  char script[] = "/tmp/responder_lab_XXXXXX";
  int fd = mkstemp(script);
  if (fd < 0) return false;
  ::close(fd);
  std::ofstream(script) << kSetup;
  FILE* out = popen(("sh " + std::string(script)).c_str(), "r");
  if (out == nullptr) {
    std::remove(script);
    return false;
  }
  int router = -1;
  int player = -1;
  if (std::fscanf(out, "%d %d", &router, &player) != 2) router = player = -1;
  int status = pclose(out);
  std::remove(script);
  if (router > 0) gRouter = router;
  if (player > 0) gPlayer = player;
  if (status != 0 || router <= 0 || player <= 0) return false;
  gRouter = router;
  return true;
}

std::string nonce() {
  std::array<std::uint8_t, 16> bytes{};
  checker::platform::randomBytes(bytes);
  std::string hex;
  for (auto b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::uint32_t ipOf(const char* text) {
  unsigned a, b, c, d;
  std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string kManagementKey = "mK4t9Qv2Lx7Wc1Rz8Bn3Hd6Jf0Ps5Yau";

TraceRequest requestTo(const char* target, int hops = 30, int probes = 2) {
  TraceRequest request;
  request.Timestamp = unixNow();
  request.Nonce = nonce();
  request.Target = ipOf(target);
  request.MaxHops = hops;
  request.Probes = probes;
  return request;
}

// Sends one line and reads the answer until the responder closes.
std::string ask(std::uint16_t port, const std::string& line,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  FD s(tcpConnect("127.0.0.1", port));
  if (!s.valid()) return "(no connection)";
  std::string text = line + "\n";
  send(s.get(), text.data(), text.size(), MSG_NOSIGNAL);
  timeval t{static_cast<time_t>(timeout.count() / 1000), 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t got = recv(s.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// An answer whose MAC binds it to request under the management key.
bool authentic(const std::string& answer, const TraceRequest& request) {
  return !checker::protocol::readTraceAnswer(kManagementKey, request, answer).Err;
}

class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNamespace) GTEST_SKIP() << "no network namespace could be made here";
    dir_ = std::filesystem::temp_directory_path() /
           ("responder_management_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    keyFile_ = (dir_ / "management.key").string();
    std::ofstream(keyFile_, std::ios::trunc) << kManagementKey << "\n";
    chmod(keyFile_.c_str(), 0600);
  }
  void TearDown() override {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void start(std::vector<std::string> extra = {}) {
    game_ = freePort();
    management_ = freePort();
    std::vector<std::string> args{"--port",
                                  std::to_string(game_),
                                  "--bind",
                                  "127.0.0.1",
                                  "--management-port",
                                  std::to_string(management_),
                                  "--management-bind",
                                  "127.0.0.1",
                                  "--management-key-file",
                                  keyFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ResponderProcess>(args);
    ASSERT_TRUE(process_->waitFor("started:")) << process_->output();
  }

  // Stops the responder; its counters line.
  std::string stopAndCount() {
    EXPECT_EQ(process_->stop(), 0);
    std::string out = process_->output();
    auto at = out.find("management: served");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }

  // A fresh, valid request to target is served: the authentic answer.
  void expectServed(const char* target, const char* ends) {
    TraceRequest request = requestTo(target);
    std::string answer = ask(management_, traceRequestLine(kManagementKey, request));
    EXPECT_TRUE(authentic(answer, request)) << answer;
    EXPECT_NE(answer.find(std::string("\"ends\":\"") + ends + "\""), std::string::npos) << answer;
  }

  std::filesystem::path dir_;
  std::string keyFile_;
  std::uint16_t game_ = 0;
  std::uint16_t management_ = 0;
  std::unique_ptr<ResponderProcess> process_;
};

TEST_F(ManagementTest, TracesToTheTargetAndSaysWhereItStopped) {
  start({"--allow-documentation-targets", "--trace-deadline", "3"});
  TraceRequest request = requestTo("203.0.113.5");
  std::string answer = ask(management_, traceRequestLine(kManagementKey, request));
  ASSERT_TRUE(authentic(answer, request)) << answer;
  EXPECT_NE(answer.find("{\"ttl\":1,\"ip\":\"203.0.113.5\",\"ms\":["), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"lost\":0}],\"ends\":\"reached\""), std::string::npos) << answer;

  // Two hops: the router's time exceeded at TTL 1, the player at TTL 2.
  request = requestTo("203.0.113.20", 30, 3);
  answer = ask(management_, traceRequestLine(kManagementKey, request));
  ASSERT_TRUE(authentic(answer, request)) << answer;
  EXPECT_NE(answer.find("{\"ttl\":1,\"ip\":\"198.51.100.2\",\"ms\":["), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("{\"ttl\":2,\"ip\":\"203.0.113.20\",\"ms\":["), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\"lost\":0}],\"ends\":\"reached\""), std::string::npos) << answer;

  // Silently dropped behind the first router: lost probes, hop by hop,
  // until the request's deadline.
  request = requestTo("203.0.113.70", 30, 1);
  auto began = std::chrono::steady_clock::now();
  answer = ask(management_, traceRequestLine(kManagementKey, request));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(authentic(answer, request)) << answer;
  EXPECT_NE(answer.find("{\"ttl\":1,\"ip\":null,\"ms\":[null],\"lost\":1}"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\"ends\":\"deadline\""), std::string::npos) << answer;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(stopAndCount().find("management: served 3;"), std::string::npos);
}

// Each abuse beside a control the same responder serves; every refusal is
// counted under its own name.
TEST_F(ManagementTest, RefusesForgedReplayedStaleAndInternalRequests) {
  start({"--allow-documentation-targets", "--trace-deadline", "3", "--traces-per-network", "50"});
  const std::string otherKey = "Zq8vT1Xk3Wm9Rb2Lc7Hn4Jd6Pf0Gs5Ey";  // the handshake key

  TraceRequest replayed = requestTo("203.0.113.5");
  const std::string replayedLine = traceRequestLine(kManagementKey, replayed);
  EXPECT_TRUE(authentic(ask(management_, replayedLine), replayed));

  struct Case {
    const char* Name;
    std::string Line;
    std::string Refusal;
  };
  TraceRequest stale = requestTo("203.0.113.5");
  stale.Timestamp -= 120;
  TraceRequest future = requestTo("203.0.113.5");
  future.Timestamp += 120;
  std::string tampered = traceRequestLine(kManagementKey, requestTo("203.0.113.5"));
  tampered.replace(tampered.find("203.0.113.5"), 11, "203.0.113.6");
  const std::vector<Case> cases = {
      {"handshake key", traceRequestLine(otherKey, requestTo("203.0.113.5")), "bad-key"},
      {"target changed after signing", tampered, "bad-key"},
      {"replayed", replayedLine, "replayed"},
      {"old timestamp", traceRequestLine(kManagementKey, stale), "stale"},
      {"timestamp ahead", traceRequestLine(kManagementKey, future), "stale"},
      {"private", traceRequestLine(kManagementKey, requestTo("10.20.30.40")), "target private"},
      {"shared", traceRequestLine(kManagementKey, requestTo("100.64.1.1")), "target shared"},
      {"loopback", traceRequestLine(kManagementKey, requestTo("127.0.0.1")), "target loopback"},
      {"link-local", traceRequestLine(kManagementKey, requestTo("169.254.1.1")),
       "target link-local"},
      {"multicast", traceRequestLine(kManagementKey, requestTo("224.0.0.1")), "target multicast"},
      {"own network", traceRequestLine(kManagementKey, requestTo("198.51.100.77")),
       "target own-network"},
      {"hops beyond 30", traceRequestLine(kManagementKey, requestTo("203.0.113.5", 31)),
       "malformed"},
      {"garbage", std::string(300, 'A'), "malformed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(management_, c.Line), "REFUSED " + c.Refusal + "\n") << c.Name;
    expectServed("203.0.113.5", "reached");
  }
  EXPECT_EQ(stopAndCount(),
            "management: served " + std::to_string(1 + cases.size()) +
                "; refused malformed 2, bad-key 2, stale 2, replayed 1, busy 0, target 6, "
                "concurrent 0, network-rate 0");
}

TEST_F(ManagementTest, DocumentationTargetsNeedTheTestOption) {
  start({"--traces-per-network", "50"});
  for (const char* target : {"192.0.2.5", "203.0.113.5", "203.0.113.200"})
    EXPECT_EQ(ask(management_, traceRequestLine(kManagementKey, requestTo(target))),
              "REFUSED target documentation\n")
        << target;
  EXPECT_NE(stopAndCount().find("served 0; refused malformed 0, bad-key 0, stale 0, "
                                "replayed 0, busy 0, target 3,"),
            std::string::npos);
  // The control: the same request to a responder given the option.
  start({"--allow-documentation-targets"});
  expectServed("192.0.2.5", "reached");
  expectServed("203.0.113.5", "reached");
}

// A flood of valid requests: two traces run at once, the rest are refused
// at once; one /24 is traced a few times a minute while another still is.
TEST_F(ManagementTest, AFloodIsBounded) {
  start({"--allow-documentation-targets", "--trace-deadline", "2", "--max-traces", "2",
         "--traces-per-network", "3"});
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 12; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      // Different /24s, all silent: each trace holds its slot to the deadline.
      const std::string target = i % 2 ? "203.0.113.70" : "203.0.113.100";
      return ask(management_, traceRequestLine(kManagementKey, requestTo(target.c_str(), 30, 1)));
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int served = 0;
  int refused = 0;
  for (auto& answer : answers) {
    std::string text = answer.get();
    if (text.find("\"ends\":\"deadline\"") != std::string::npos) ++served;
    if (text.rfind("REFUSED concurrent\n", 0) == 0 || text.rfind("REFUSED busy\n", 0) == 0 ||
        text.rfind("REFUSED network-rate\n", 0) == 0)
      ++refused;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(refused, 10);

  // Fast traces, one after another: the fourth to 203.0.113.0/24 within
  // the minute is refused, while 192.0.2.0/24 is still served. (The two
  // silent traces above already count for 203.0.113.0/24.)
  expectServed("203.0.113.5", "reached");
  EXPECT_EQ(ask(management_, traceRequestLine(kManagementKey, requestTo("203.0.113.5"))),
            "REFUSED network-rate\n");
  expectServed("192.0.2.5", "reached");
  std::string counted = stopAndCount();
  EXPECT_NE(counted.find("management: served 4;"), std::string::npos) << counted;
  EXPECT_NE(counted.find("network-rate 1"), std::string::npos) << counted;
}

TEST(ManagementStartTest, RefusesTheHandshakeKeyAndAGamePort) {
  auto dir = std::filesystem::temp_directory_path() /
             ("responder_management_start_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string keyFile = (dir / "key").string();
  std::ofstream(keyFile, std::ios::trunc) << kTestKey << "\n";
  chmod(keyFile.c_str(), 0600);
  const std::string port = std::to_string(freePort());
  const std::string other = std::to_string(freePort());
  struct Case {
    std::vector<std::string> Args;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {{"--port", port, "--management-port", other, "--management-key-file", keyFile},
       "the management key must not be the handshake key"},
      {{"--port", port, "--management-port", port, "--management-key-file", keyFile},
       "--management-port must not be one of the game ports"},
      {{"--port", port, "--management-port", other}, "--management-port needs"},
  };
  for (const Case& c : cases) {
    ResponderProcess process(c.Args);
    EXPECT_EQ(process.wait(), 2);
    EXPECT_NE(process.output().find(c.Says), std::string::npos) << process.output();
  }
  // Readable by others: refused as the handshake key file would be.
  std::ofstream(keyFile, std::ios::trunc) << "mK4t9Qv2Lx7Wc1Rz8Bn3Hd6Jf0Ps5Yau\n";
  chmod(keyFile.c_str(), 0644);
  ResponderProcess process(
      {"--port", port, "--management-port", other, "--management-key-file", keyFile});
  EXPECT_EQ(process.wait(), 2);
  EXPECT_NE(process.output().find("can be read or written by group or others"), std::string::npos)
      << process.output();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace responder::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing) responder::testing::gNamespace = responder::testing::enterLab();
  int result = RUN_ALL_TESTS();
  for (pid_t pid : {responder::testing::gRouter, responder::testing::gPlayer}) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return result;
}
