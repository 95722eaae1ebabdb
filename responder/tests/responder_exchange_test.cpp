// The real responder binary on loopback: valid exchanges, garbage, the UDP
// rate limit, the connection cap, idle connections, shutdown and the key's
// secrecy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "options.h"
#include "platform/posix/fd.h"
#include "responder_process.h"

namespace responder::testing {

using checker::platform::posix::FD;
namespace {

namespace proto = checker::protocol;
using namespace std::chrono_literals;

class ResponderTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::vector<std::string> args = {"--port", std::to_string(port_), "--bind", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ResponderProcess>(args);
    ASSERT_TRUE(process_->waitFor("started")) << process_->output();
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<ResponderProcess> process_;
};

TEST_F(ResponderTest, AnswersValidRequestsOverTCPAndUDP) {
  start();
  proto::ClientKey key = randomClientKey();

  auto udp = udpExchange("127.0.0.1", port_, requestBytes(key));
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->size(), proto::kResponseSize);
  auto parsed = proto::ParseResponse(*udp, keyBytes(), key);
  EXPECT_FALSE(parsed.Err) << parsed.Err.text();
  // Under another key the same answer does not pass.
  EXPECT_EQ(
      proto::ParseResponse(*udp, keyBytes("quorvel-development-key-00000000"), key).Err.text(),
      "bad HMAC");

  // Two requests on one connection, the second split in two writes' worth:
  // each gets its own answer.
  proto::ClientKey second = randomClientKey();
  std::vector<std::uint8_t> both = requestBytes(key);
  auto more = requestBytes(second);
  both.insert(both.end(), more.begin(), more.end());
  TCPOutcome tcp = tcpExchange(port_, both, 2 * proto::kResponseSize);
  ASSERT_TRUE(tcp.Connected);
  ASSERT_EQ(tcp.Received.size(), 2 * proto::kResponseSize);
  std::span<const std::uint8_t> all(tcp.Received);
  EXPECT_FALSE(proto::ParseResponse(all.subspan(0, 62), keyBytes(), key).Err);
  EXPECT_FALSE(proto::ParseResponse(all.subspan(62, 62), keyBytes(), second).Err);
  auto first = proto::ParseResponse(all.subspan(0, 62), keyBytes(), key);
  auto next = proto::ParseResponse(all.subspan(62, 62), keyBytes(), second);
  EXPECT_EQ(first.Value.Block, next.Value.Block);
  EXPECT_LT(first.Value.Number, next.Value.Number);
}

TEST_F(ResponderTest, GarbageIsNeverAnswered) {
  start();
  proto::ClientKey key = randomClientKey();
  std::vector<std::uint8_t> valid = requestBytes(key);
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto bytes = valid;
    bytes[at] = value;
    return bytes;
  };
  auto response = proto::BuildResponse(key, {}, 1, keyBytes());
  std::vector<std::uint8_t> longer = valid;
  longer.push_back(0);
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"one byte", {'Q'}},
      {"21 bytes", std::vector<std::uint8_t>(valid.begin(), valid.end() - 1)},
      {"23 bytes", longer},
      {"wrong magic", changed(0, 'X')},
      {"wrong version", changed(4, 2)},
      {"response opcode", changed(5, 2)},
      {"a whole response", {response.begin(), response.end()}},
      {"text", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(udpExchange("127.0.0.1", port_, bytes, 300ms).has_value()) << "udp: " << name;
  }
  // Over TCP the stream is cut at the first byte that cannot start a request,
  // without a byte in answer. (Short and 23-byte inputs are valid prefixes or
  // a request plus one byte; those are covered by the idle test and the test
  // of answers owed.)
  for (const auto& [name, bytes] : cases) {
    if (bytes.size() != proto::kRequestSize && bytes.size() != proto::kResponseSize &&
        bytes.size() != 9)
      continue;
    TCPOutcome tcp = tcpExchange(port_, bytes, 1, 2000ms);
    EXPECT_TRUE(tcp.Received.empty()) << "tcp: " << name;
    EXPECT_TRUE(tcp.PeerClosed) << "tcp: " << name;
  }
  // The responder is still alive and answering.
  EXPECT_TRUE(udpExchange("127.0.0.1", port_, valid).has_value());
  EXPECT_EQ(process_->stop(), 0);
  EXPECT_NE(process_->output().find("ignored tcp 5, udp 8"), std::string::npos)
      << process_->output();
}

// Bytes that cannot start a request, arriving in the same read as valid
// requests: the answers already owed are sent, then the connection closes.
TEST_F(ResponderTest, AnswersOwedAreSentBeforeClosingOnGarbage) {
  start();
  struct Case {
    const char* Name;
    int Requests;
    std::vector<std::uint8_t> Tail;
  };
  const Case cases[] = {
      {"one request and a stray byte", 1, {'X'}},
      {"two requests and text", 2, {'G', 'E', 'T', ' ', '/'}},
      {"a request and a wrong magic", 1, {'Q', 'P', 'X'}},
  };
  for (const Case& c : cases) {
    std::vector<proto::ClientKey> keys;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < c.Requests; ++i) {
      keys.push_back(randomClientKey());
      auto request = requestBytes(keys.back());
      bytes.insert(bytes.end(), request.begin(), request.end());
    }
    bytes.insert(bytes.end(), c.Tail.begin(), c.Tail.end());
    TCPOutcome tcp = tcpExchange(port_, bytes, 0, 2000ms);
    ASSERT_EQ(tcp.Received.size(), keys.size() * proto::kResponseSize) << c.Name;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto answer = std::span<const std::uint8_t>(tcp.Received)
                        .subspan(i * proto::kResponseSize, proto::kResponseSize);
      EXPECT_FALSE(proto::ParseResponse(answer, keyBytes(), keys[i]).Err) << c.Name;
    }
    EXPECT_TRUE(tcp.PeerClosed) << c.Name;
  }
}

// Requests sent from one source address, their answers counted later.
struct SentBurst {
  FD Socket;
  std::vector<proto::ClientKey> Keys;
};

SentBurst sendBurst(const std::string& sourceAddress, std::uint16_t port, int count) {
  SentBurst burst{FD(socket(AF_INET, SOCK_DGRAM, 0)), {}};
  sockaddr_in source{}, target{};
  source.sin_family = target.sin_family = AF_INET;
  inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  target.sin_port = htons(port);
  EXPECT_EQ(bind(burst.Socket.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
  EXPECT_EQ(connect(burst.Socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  for (int i = 0; i < count; ++i) {
    burst.Keys.push_back(randomClientKey());
    auto request = requestBytes(burst.Keys.back());
    send(burst.Socket.get(), request.data(), request.size(), 0);
  }
  return burst;
}

// The valid answers already waiting on the burst's socket.
int answersWaiting(const SentBurst& burst) {
  int answered = 0;
  std::uint8_t buffer[256];
  ssize_t got;
  while ((got = recv(burst.Socket.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    std::span<const std::uint8_t> answer(buffer, static_cast<std::size_t>(got));
    for (const auto& key : burst.Keys)
      if (!proto::ParseResponse(answer, keyBytes(), key).Err) {
        ++answered;
        break;
      }
  }
  return answered;
}

TEST_F(ResponderTest, UDPRateLimitCutsOnePrefixOnly) {
  // Refill is slow (one token per 10 s) so the test's timing cannot matter.
  start({"--udp-rate", "0.1", "--udp-burst", "5"});
  const int kBurst = 40;
  SentBurst first = sendBurst("127.0.0.1", port_, kBurst);
  // Same /24, other host: limited too.
  SentBurst second = sendBurst("127.0.0.2", port_, 3);
  // Another /24 is answered. The responder reads its one UDP socket in
  // order, so once this answer is here every request before it was handled
  // and its answer, if any, sent: no window to guess.
  proto::ClientKey key = randomClientKey();
  auto other = udpExchange("127.0.1.1", port_, requestBytes(key), 30s);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(proto::ParseResponse(*other, keyBytes(), key).Err);
  int answered = answersWaiting(first);
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(answersWaiting(second), 0);
  // TCP is not rate limited: a full handshake means a real source.
  EXPECT_EQ(tcpExchange(port_, requestBytes(key), 62, 30s).Received.size(), 62u);

  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_NE(log.find("udp rate limit engaged for 127.0.0.0/24"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.1.0/24"), std::string::npos) << log;
  std::string dropped = "dropped by udp rate limit " + std::to_string(kBurst + 3 - answered);
  EXPECT_NE(log.find(dropped), std::string::npos) << "want '" << dropped << "' in\n" << log;
}

// A connection lives a bounded time whatever it sends: half a request and
// silence, or a valid request now and then.
TEST_F(ResponderTest, ConnectionsEndAtTheirLifetime) {
  start({"--connection-lifetime", "1"});
  {
    auto began = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> half = requestBytes(randomClientKey());
    half.resize(10);
    TCPOutcome tcp = tcpExchange(port_, half, 1, 5000ms);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(tcp.PeerClosed);
    EXPECT_TRUE(tcp.Received.empty());
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4000ms);
  }
  {
    auto began = std::chrono::steady_clock::now();
    FD busy(tcpConnect("127.0.0.1", port_));
    int answered = 0;
    while (std::chrono::steady_clock::now() - began < 4000ms && exchangeOn(busy.get())) {
      ++answered;
      std::this_thread::sleep_for(300ms);
    }
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(answered, 2);
    EXPECT_LT(took, 4000ms) << "a busy connection was never closed";
  }
}

// One source holds as many connections as it can, keeps each busy, reopens
// any that closes and floods UDP. A source in another /24 is still answered
// over both.
TEST_F(ResponderTest, OneSourceCannotShutOutTheOthers) {
  start({"--max-connections", "32"});
  std::vector<FD> held;
  int refusedInARow = 0;
  auto fill = [&] {
    refusedInARow = 0;
    for (int attempt = 0; attempt < 64 && refusedInARow < 3; ++attempt) {
      FD s(tcpConnect("127.0.0.1", port_));
      if (exchangeOn(s.get(), 500ms)) {
        held.push_back(std::move(s));
        refusedInARow = 0;
      } else {
        ++refusedInARow;
      }
    }
  };
  fill();
  ASSERT_FALSE(held.empty());
  EXPECT_LT(held.size(), 32u);

  int tcpAnswered = 0, udpAnswered = 0;
  const int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<FD> still;
    for (FD& s : held)
      if (exchangeOn(s.get(), 500ms)) still.push_back(std::move(s));
    held = std::move(still);
    fill();
    udpBurst("127.0.0.1", port_, 50, 50ms);

    proto::ClientKey key = randomClientKey();
    TCPOutcome tcp = tcpExchangeFrom("127.0.1.1", port_, requestBytes(key), 62);
    tcpAnswered +=
        tcp.Received.size() == 62 && !proto::ParseResponse(tcp.Received, keyBytes(), key).Err;
    auto udp = udpExchange("127.0.1.1", port_, requestBytes(key));
    udpAnswered += udp && !proto::ParseResponse(*udp, keyBytes(), key).Err;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(tcpAnswered, kRounds);
  EXPECT_EQ(udpAnswered, kRounds);
  held.clear();
  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_NE(log.find("for 127.0.0.0/24"), std::string::npos) << log;
}

TEST_F(ResponderTest, ConnectionCapRefusesExtraConnections) {
  // A lifetime far beyond the test's, so that only the cap ends connections.
  start(
      {"--max-connections", "2", "--connections-per-source", "2", "--connection-lifetime", "300"});
  // Accepted: it answered a request (and keeps its slot).
  auto connectAccepted = [&] {
    FD s(tcpConnect("127.0.0.1", port_));
    EXPECT_TRUE(exchangeOn(s.get(), 30s));
    return s;
  };
  // Gone from the responder: after our end of stream it closed its own.
  auto release = [](FD& s) {
    shutdown(s.get(), SHUT_WR);
    pollfd p{s.get(), POLLIN, 0};
    std::uint8_t buffer[64];
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    EXPECT_EQ(recv(s.get(), buffer, sizeof buffer, 0), 0);
  };
  {
    FD a = connectAccepted();
    FD b = connectAccepted();
    TCPOutcome third = tcpExchange(port_, requestBytes(randomClientKey()), 62, 30s);
    EXPECT_TRUE(third.Received.empty());
    EXPECT_TRUE(third.PeerClosed);
    // Room again once those two are gone.
    release(a);
    release(b);
  }
  EXPECT_EQ(tcpExchange(port_, requestBytes(randomClientKey()), 62, 30s).Received.size(), 62u);
  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_NE(log.find("connection cap of 2 reached"), std::string::npos) << log;
  EXPECT_NE(log.find("connections refused at cap 1"), std::string::npos) << log;
}

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Connections coming and going at the cap: its log lines are throttled like
// any other, and the note says which lines it left out.
TEST_F(ResponderTest, CapLogLinesAreThrottled) {
  start({"--max-connections", "1"});
  int refused = 0;
  for (int round = 0; round < 200 && refused < 30; ++round) {
    FD holder(tcpConnect("127.0.0.1", port_));
    // Skip the round if the last holder's close was not seen yet.
    if (!exchangeOn(holder.get())) continue;
    TCPOutcome extra = tcpExchange(port_, requestBytes(randomClientKey()), 62, 1000ms);
    refused += extra.Received.empty() && extra.PeerClosed;
  }
  EXPECT_GE(refused, 20);
  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_LE(countOf(log, "connection cap of 1 reached"), 10) << log;
  EXPECT_LE(countOf(log, "below the connection cap again"), 10) << log;
  EXPECT_NE(log.find("more 'connection cap' lines"), std::string::npos) << log;
}

// CPU time the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// The descriptor limit under which pid can open exactly one more descriptor
// (the lowest free number is always taken first).
rlim_t limitForOneMore(pid_t pid) {
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int limit = 0;
  while (limit - static_cast<int>(std::distance(open.begin(), open.lower_bound(limit))) < 1)
    ++limit;
  return static_cast<rlim_t>(limit);
}

// The descriptor limit drops below what the connections need while they
// wait in the backlog: those connections are closed at once instead of
// waking the loop again and again, and UDP is still answered.
TEST_F(ResponderTest, RunningOutOfDescriptorsDoesNotSpin) {
  start();
  pid_t pid = process_->pid();
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = limitForOneMore(pid);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<FD> held;
  for (int i = 0; i < 8; ++i) {
    FD s(tcpConnect("127.0.0.1", port_));
    if (!exchangeOn(s.get(), 500ms)) break;
    held.push_back(std::move(s));
  }
  ASSERT_FALSE(held.empty());
  ASSERT_LT(held.size(), 8u);
  // One more waits in the backlog while we watch the process's CPU time.
  FD waiting(tcpConnect("127.0.0.1", port_));
  long before = cpuTicks(pid);
  std::this_thread::sleep_for(1000ms);
  long used = cpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "ticks of CPU in one second";
  TCPOutcome refused = tcpExchange(port_, requestBytes(randomClientKey()), 62, 1000ms);
  EXPECT_TRUE(refused.Received.empty());
  EXPECT_TRUE(refused.PeerClosed);
  proto::ClientKey key = randomClientKey();
  auto udp = udpExchange("127.0.0.1", port_, requestBytes(key));
  ASSERT_TRUE(udp.has_value());
  EXPECT_FALSE(proto::ParseResponse(*udp, keyBytes(), key).Err);
  // Room again once the held connections are gone.
  held.clear();
  waiting.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tcpExchange(port_, requestBytes(randomClientKey()), 62).Received.size(), 62u);
  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_NE(log.find("Too many open files"), std::string::npos) << log;
}

// A descriptor limit below the connection cap is found at start: the cap is
// lowered to what fits.
TEST(ResponderStartTest, CapIsFittedToTheDescriptorLimit) {
  std::uint16_t port = freePort();
  ResponderProcess process(
      {"--port", std::to_string(port), "--bind", "127.0.0.1", "--max-connections", "1000"},
      kTestKey, {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(process.waitFor("started")) << process.output();
  std::string log = process.output();
  EXPECT_NE(log.find("descriptor limit of 64"), std::string::npos) << log;
  EXPECT_EQ(log.find("at most 1000 connections"), std::string::npos) << log;
  EXPECT_EQ(process.stop(), 0);
}

TEST_F(ResponderTest, StopsCleanlyOnSIGTERM) {
  start();
  // An open connection does not hold the shutdown up.
  FD s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port_);
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  ASSERT_EQ(connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  EXPECT_EQ(process_->stop(), 0);
  std::string log = process_->output();
  EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped: answered tcp 0, udp 0"), std::string::npos) << log;
}

// SIGHUP reads the key file again: answers carry the new key from then on.
// A file that no longer passes keeps the key in use, and one from the
// environment is kept as it is.
TEST(ResponderKeyReloadTest, SIGHUPReadsTheKeyFileAgain) {
  const std::string newKey = "Nw4xP8Lr2Tq6Vb0Mc3Hk7Jd1Fg5Sz9Ea";
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("responder-reload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string keyFile = (dir / "key").string();
  auto writeKey = [&](const std::string& key, mode_t mode) {
    std::ofstream(keyFile, std::ios::trunc) << key << "\n";
    chmod(keyFile.c_str(), mode);
  };
  writeKey(kTestKey, 0600);
  // Readiness goes to systemd's socket once every port is bound.
  const std::string socketPath = (dir / "notify").string();
  FD notify(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::uint16_t port = freePort();
  ASSERT_NE(port, 0);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  ResponderProcess process(
      {"--port", std::to_string(port), "--bind", "127.0.0.1", "--key-file", keyFile}, std::nullopt);
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(process.waitFor("started")) << process.output();
  pollfd ready{notify.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  char message[64] = {};
  const ssize_t got = recv(notify.get(), message, sizeof message, 0);
  EXPECT_EQ(std::string(message, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "READY=1");
  auto answerPasses = [&](const std::string& key) {
    proto::ClientKey client = randomClientKey();
    auto udp = udpExchange("127.0.0.1", port, requestBytes(client));
    return udp && !proto::ParseResponse(*udp, keyBytes(key), client).Err;
  };
  EXPECT_TRUE(answerPasses(kTestKey));

  writeKey(newKey, 0600);
  kill(process.pid(), SIGHUP);
  ASSERT_TRUE(process.waitFor("SIGHUP: key file read again")) << process.output();
  EXPECT_TRUE(answerPasses(newKey));
  EXPECT_FALSE(answerPasses(kTestKey));

  writeKey(kTestKey, 0644);  // others may read it: refused
  kill(process.pid(), SIGHUP);
  ASSERT_TRUE(process.waitFor("SIGHUP: keeping the key in use")) << process.output();
  EXPECT_TRUE(answerPasses(newKey));
  EXPECT_EQ(process.stop(), 0);
  EXPECT_EQ(process.output().find(newKey), std::string::npos);
  EXPECT_EQ(process.output().find(kTestKey), std::string::npos);
  std::filesystem::remove_all(dir);

  std::uint16_t other = freePort();
  ResponderProcess fromEnvironment({"--port", std::to_string(other), "--bind", "127.0.0.1"});
  ASSERT_TRUE(fromEnvironment.waitFor("started")) << fromEnvironment.output();
  kill(fromEnvironment.pid(), SIGHUP);
  ASSERT_TRUE(fromEnvironment.waitFor("keeping it")) << fromEnvironment.output();
  EXPECT_EQ(fromEnvironment.stop(), 0);
}

TEST(ResponderStartTest, BindFailureIsLoggedAndFatal) {
  std::uint16_t port = freePort();
  FD taken(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(taken.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  ResponderProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1"});
  EXPECT_EQ(process.wait(), 1);
  EXPECT_NE(process.output().find("cannot bind tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << process.output();
}

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// While it runs, the key is neither in the process's environment as others
// see it (/proc/PID/environ) nor in a process that may be dumped or traced
// by its own user: run as nobody, its /proc entries belong to root.
TEST(ResponderSecrecyTest, KeyLeavesNoTraceInTheRunningProcess) {
  // nobody may not reach the build folder (a checkout under /root): run a
  // copy from a folder of its own that everyone can read.
  char folder[] = "/tmp/responder_bin_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string copy = std::string(folder) + "/quorvel-responder";
  ASSERT_EQ(chmod(folder, 0755), 0);
  std::filesystem::copy_file(RESPONDER_BINARY, copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() { std::filesystem::remove_all(path); }
  } removeFolder{folder};
  std::uint16_t port = freePort();
  ResponderProcess process(
      {"--port", std::to_string(port), "--bind", "127.0.0.1"}, kTestKey,
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, copy);
  ASSERT_TRUE(process.waitFor("started")) << process.output();
  std::string proc = "/proc/" + std::to_string(process.pid());
  std::string environment = readAll(proc + "/environ");
  EXPECT_NE(environment.find("PATH="), std::string::npos);  // the read itself worked
  EXPECT_EQ(environment.find(kTestKey.substr(0, 8)), std::string::npos);
  EXPECT_EQ(environment.find(kTestKey.substr(24, 8)), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat((proc + "/status").c_str(), &info), 0);
  EXPECT_NE(readAll(proc + "/status").find("Uid:\t65534"), std::string::npos);
  EXPECT_EQ(info.st_uid, 0u) << "the process can be dumped";
  // Still answers under that key.
  proto::ClientKey key = randomClientKey();
  auto udp = udpExchange("127.0.0.1", port, requestBytes(key));
  ASSERT_TRUE(udp.has_value());
  EXPECT_FALSE(proto::ParseResponse(*udp, keyBytes(), key).Err);
  EXPECT_EQ(process.stop(), 0);
}

// The event loop's wait failing (made to fail here by strace's fault
// injection) stops the process with a non-zero status, so that systemd's
// Restart=on-failure starts it again.
TEST(ResponderStartTest, FailingEventWaitExitsNonZero) {
  std::uint16_t port = freePort();
  ResponderProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1"}, kTestKey,
                           // LeakSanitizer cannot work under ptrace: it would make every status 1.
                           {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-qq",
                            "-o", "/dev/null", "-e", "inject=epoll_wait:error=EBADF:when=2"});
  EXPECT_EQ(process.wait(), 1) << process.output();
  EXPECT_NE(process.output().find("epoll_wait: Bad file descriptor"), std::string::npos)
      << process.output();
}

// The key appears in none of the responder's output: not in --help, not in
// any error, not in the log of a busy run with every kind of event.
TEST(ResponderSecrecyTest, KeyNeverInOutput) {
  std::string everything;
  {
    ResponderProcess help({"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.output().find(kKeyEnvironmentVariable), std::string::npos);
    everything += help.output();
  }
  {
    ResponderProcess wrongLength({"--port", "1"}, kTestKey + "x");
    EXPECT_EQ(wrongLength.wait(), 2);
    everything += wrongLength.output();
  }
  {
    char path[] = "/tmp/responder_key_XXXXXX";
    int fd = mkstemp(path);
    ::close(fd);
    std::ofstream(path) << kTestKey << "\n";
    ResponderProcess both({"--port", "1", "--key-file", path});
    EXPECT_EQ(both.wait(), 2);  // file and environment at once
    everything += both.output();
    std::remove(path);
  }
  {
    std::uint16_t port = freePort();
    ResponderProcess busy({"--port", std::to_string(port), "--bind", "127.0.0.1", "--udp-burst",
                           "1", "--udp-rate", "1"});
    ASSERT_TRUE(busy.waitFor("started"));
    for (int i = 0; i < 3; ++i)
      udpExchange("127.0.0.1", port, requestBytes(randomClientKey()), 100ms);
    udpExchange("127.0.0.1", port, {'x'}, 50ms);
    tcpExchange(port, {'x'}, 1, 500ms);
    tcpExchange(port, requestBytes(randomClientKey()), 62);
    EXPECT_EQ(busy.stop(), 0);
    everything += busy.output();
  }
  EXPECT_NE(everything.find("rate limit engaged"), std::string::npos) << everything;
  for (std::size_t at = 0; at + 8 <= kTestKey.size(); at += 4)
    EXPECT_EQ(everything.find(kTestKey.substr(at, 8)), std::string::npos) << everything;
}

}  // namespace
}  // namespace responder::testing
