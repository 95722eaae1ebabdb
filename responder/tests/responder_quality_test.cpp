// The real responder's quality stream over loopback: streams at the fastest
// rate a server list may ask for from several players of one /24 under the
// shipped defaults, sessions bound to their source, the arrivals question
// over TCP, the quality rate limit apart from the handshake's, and counters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "platform/crypto.h"
#include "platform/posix/fd.h"
#include "responder_process.h"

namespace responder::testing {
namespace {

using checker::platform::posix::FD;
namespace proto = checker::protocol;
using namespace std::chrono_literals;

// One player's stream: a UDP socket from its own loopback address.
struct Player {
  explicit Player(const std::string& ip, std::uint16_t port) : IP(ip) {
    checker::platform::randomBytes(Session);
    Socket = FD(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &source.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    target.sin_port = htons(port);
    int size = 1 << 20;
    setsockopt(Socket.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    EXPECT_EQ(bind(Socket.get(), reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    EXPECT_EQ(connect(Socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  }
  void send(std::uint32_t sequence, const proto::SessionKey& session) {
    proto::QualityRequest request = proto::BuildQualityRequest({session, sequence, sequence * 7u});
    ::send(Socket.get(), request.data(), request.size(), 0);
  }
  void send(std::uint32_t sequence) { send(sequence, Session); }
  // Reads what has arrived: answers of this session by sequence; anything
  // else counts as foreign.
  void collect() {
    std::uint8_t buffer[256];
    ssize_t got;
    while ((got = recv(Socket.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      auto echo = proto::ParseQualityAnswer(
          std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)), keyBytes(),
          Session);
      if (echo.Err || echo.Value.Probe.SentUs != echo.Value.Probe.Sequence * 7u) {
        ++Foreign;
        continue;
      }
      Answers.push_back(echo.Value);
    }
  }
  std::string IP;
  proto::SessionKey Session{};
  FD Socket;
  std::vector<proto::QualityEcho> Answers;
  int Foreign = 0;
};

std::optional<proto::Arrivals> askArrivals(const std::string& ip, std::uint16_t port,
                                           const proto::SessionKey& session) {
  proto::ArrivalsRequest request = proto::BuildArrivalsRequest(session);
  TCPOutcome tcp = tcpExchangeFrom(ip, port, {request.begin(), request.end()},
                                   proto::kArrivalsAnswerSize, 5000ms);
  auto parsed = proto::ParseArrivalsAnswer(tcp.Received, keyBytes(), session);
  if (parsed.Err) return std::nullopt;
  return parsed.Value;
}

class ResponderQualityTest : public ::testing::Test {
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

// Eight players of 127.0.0.0/24 stream at 100 requests a second (every
// 10 ms, the fastest a list may ask) for 2 s at once, with no option
// changed. A ninth address of the /24 sends other players' keys: it is never
// answered and never counted in their sessions. A handshake from the same
// /24 is still answered meanwhile.
TEST_F(ResponderQualityTest, EightFullRateStreamsFromOneNetworkUnderDefaults) {
  start();
  constexpr int kPlayers = 8;
  constexpr std::uint32_t kProbes = 200;
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < kPlayers; ++i)
    players.push_back(std::make_unique<Player>("127.0.0." + std::to_string(i + 1), port_));
  Player intruder("127.0.0.200", port_);

  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t sequence = 0; sequence < kProbes; ++sequence) {
    for (auto& player : players) player->send(sequence);
    // Every tenth round the intruder replays a player's key with a sequence
    // number of its own choosing.
    if (sequence % 10 == 0)
      intruder.send(kProbes + sequence, players[sequence % kPlayers]->Session);
    for (auto& player : players) player->collect();
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  proto::ClientKey key = randomClientKey();
  auto handshake = udpExchange("127.0.0.201", port_, requestBytes(key));
  ASSERT_TRUE(handshake.has_value());
  EXPECT_FALSE(proto::ParseResponse(*handshake, keyBytes(), key).Err);
  std::this_thread::sleep_for(200ms);
  for (auto& player : players) player->collect();
  intruder.collect();

  for (auto& player : players) {
    SCOPED_TRACE(player->IP);
    EXPECT_EQ(player->Foreign, 0);
    ASSERT_EQ(player->Answers.size(), kProbes);
    // Counts run 1..200 in order on loopback: nothing of the intruder's was
    // counted in the session.
    for (std::uint32_t i = 0; i < kProbes; ++i) {
      EXPECT_EQ(player->Answers[i].Probe.Sequence, i);
      EXPECT_EQ(player->Answers[i].ReceivedCount, i + 1);
    }
    EXPECT_LT(player->Answers.front().ReceivedUs, player->Answers.back().ReceivedUs);
    auto arrived = askArrivals(player->IP, port_, player->Session);
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(arrived->Received, kProbes);
    for (std::uint32_t s = 0; s < proto::kMaxQualityProbes; ++s)
      ASSERT_EQ(arrived->arrived(s), s < kProbes) << s;
  }
  EXPECT_TRUE(intruder.Answers.empty());
  EXPECT_EQ(intruder.Foreign, 0) << "the intruder received answers to another's key";
  // The key alone does not tell another address what arrived.
  auto asked = askArrivals("127.0.0.200", port_, players[0]->Session);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->Received, 0u);

  EXPECT_EQ(process_->stop(), 0);
  const std::string log = process_->output();
  const std::string counters = "quality requests " + std::to_string(kPlayers * kProbes + 20) +
                               ", answered " + std::to_string(kPlayers * kProbes) +
                               ", dropped by quality rate limit 0, refused 20; arrivals answered " +
                               std::to_string(kPlayers + 1);
  EXPECT_NE(log.find(counters), std::string::npos) << "want '" << counters << "' in\n" << log;
  EXPECT_EQ(log.find("rate limit engaged"), std::string::npos) << log;
}

// The quality limit is crossed by the request after its burst; the same /24
// is still answered for handshakes, whose own limit still holds, and
// another /24 still streams.
TEST_F(ResponderQualityTest, QualityLimitIsApartFromTheHandshakes) {
  // Refill is slow (one token per 10 s) so the test's timing cannot matter.
  start({"--quality-rate", "0.1", "--quality-burst", "5", "--udp-rate", "0.1", "--udp-burst", "3"});
  Player limited("127.0.0.1", port_);
  for (std::uint32_t s = 0; s < 6; ++s) limited.send(s);
  Player other("127.0.1.1", port_);
  other.send(0);
  // The responder reads its one socket in order: once the other /24's answer
  // is here, every request before it was handled.
  for (int i = 0; i < 100 && other.Answers.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    other.collect();
  }
  ASSERT_EQ(other.Answers.size(), 1u);
  limited.collect();
  EXPECT_EQ(limited.Answers.size(), 5u) << "the sixth request crosses the burst of 5";
  // The handshake's bucket is its own: three answers, then its limit.
  int handshakes = 0;
  for (int i = 0; i < 4; ++i) {
    proto::ClientKey key = randomClientKey();
    auto answer = udpExchange("127.0.0.2", port_, requestBytes(key), 300ms);
    handshakes += answer && !proto::ParseResponse(*answer, keyBytes(), key).Err;
  }
  EXPECT_EQ(handshakes, 3);
  // What was dropped by the limit never reached the session.
  auto arrived = askArrivals("127.0.0.1", port_, limited.Session);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->Received, 5u);

  EXPECT_EQ(process_->stop(), 0);
  const std::string log = process_->output();
  EXPECT_NE(log.find("quality rate limit engaged for 127.0.0.0/24"), std::string::npos) << log;
  EXPECT_NE(log.find("udp rate limit engaged for 127.0.0.0/24"), std::string::npos) << log;
  EXPECT_NE(log.find("quality requests 7, answered 6, dropped by quality rate limit 1, refused 0"),
            std::string::npos)
      << log;
}

// Malformed quality requests are never answered; an arrivals question is
// answered on a connection beside a handshake, and garbage after it still
// closes the connection.
TEST_F(ResponderQualityTest, MalformedQualityRequestsAreIgnored) {
  start();
  Player player("127.0.0.1", port_);
  proto::QualityRequest good = proto::BuildQualityRequest({player.Session, 1, 7});
  std::vector<std::uint8_t> padded(good.begin(), good.end());
  padded[61] = 1;
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
  proto::QualityRequest beyond =
      proto::BuildQualityRequest({player.Session, proto::kMaxQualityProbes, 7});
  std::vector<std::uint8_t> answerOpcode(good.begin(), good.end());
  answerOpcode[5] = proto::kOpQualityAnswer;
  for (const auto& bytes :
       {padded, longer, shorter, std::vector<std::uint8_t>(beyond.begin(), beyond.end()),
        answerOpcode}) {
    ::send(player.Socket.get(), bytes.data(), bytes.size(), 0);
  }
  player.send(1);
  for (int i = 0; i < 100 && player.Answers.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    player.collect();
  }
  ASSERT_EQ(player.Answers.size(), 1u);
  EXPECT_EQ(player.Answers[0].ReceivedCount, 1u) << "a malformed request was counted";

  // A handshake and an arrivals question on one connection, then garbage.
  proto::ClientKey key = randomClientKey();
  std::vector<std::uint8_t> both = requestBytes(key);
  proto::ArrivalsRequest ask = proto::BuildArrivalsRequest(player.Session);
  both.insert(both.end(), ask.begin(), ask.end());
  both.insert(both.end(), {'Q', 'P', 'R', 'B', 1, 3});
  TCPOutcome tcp = tcpExchangeFrom("127.0.0.1", port_, both,
                                   proto::kResponseSize + proto::kArrivalsAnswerSize + 1, 3000ms);
  ASSERT_EQ(tcp.Received.size(), proto::kResponseSize + proto::kArrivalsAnswerSize);
  EXPECT_TRUE(tcp.PeerClosed);
  std::span<const std::uint8_t> all(tcp.Received);
  EXPECT_FALSE(proto::ParseResponse(all.first(proto::kResponseSize), keyBytes(), key).Err);
  auto arrived =
      proto::ParseArrivalsAnswer(all.subspan(proto::kResponseSize), keyBytes(), player.Session);
  ASSERT_FALSE(arrived.Err) << arrived.Err.text();
  EXPECT_EQ(arrived.Value.Received, 1u);
  EXPECT_TRUE(arrived.Value.arrived(1));
  EXPECT_FALSE(arrived.Value.arrived(0));
  EXPECT_EQ(process_->stop(), 0);
}

}  // namespace
}  // namespace responder::testing
