// The quality stream through the Windows backends (Winsock, the precise
// timer) against a small quality responder in the test that drops chosen
// requests and chosen answers, so each loss's direction is known in advance.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "formats/protocol.h"
#include "platform/precise_timer.h"
#include "platform/ttl_echo.h"
#include "platform/windows/winsock.h"
#include "probes/quality.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
namespace proto = protocol;

const std::string kKey = "quorvel-development-key-00000000";
std::span<const std::uint8_t> keySpan() {
  return {reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()};
}

// Request s is "lost up" when s % 10 == 0 (never counted), "lost down"
// when s % 10 == 5 (counted, not answered).
class DroppingResponder {
 public:
  DroppingResponder() {
    platform::win::ensureWinsock();
    // The same port for both, as the responder serves: a free UDP port
    // whose TCP twin is taken is given back and another drawn.
    for (int attempt = 0; attempt < 50 && !ok_; ++attempt) {
      if (udp_ != INVALID_SOCKET) closesocket(udp_);
      if (tcp_ != INVALID_SOCKET) closesocket(tcp_);
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      int length = sizeof sa;
      getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &length);
      port_ = ntohs(sa.sin_port);
      ok_ = bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(tcp_, 4) == 0;
    }
    udpThread_ = std::thread([this] { serveUDP(); });
    tcpThread_ = std::thread([this] { serveTCP(); });
  }
  ~DroppingResponder() {
    stop_ = true;
    closesocket(udp_);
    closesocket(tcp_);
    udpThread_.join();
    tcpThread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  void serveUDP() {
    std::uint8_t buffer[256];
    while (!stop_) {
      sockaddr_in peer{};
      int length = sizeof peer;
      int got = recvfrom(udp_, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(&peer), &length);
      if (got <= 0) continue;
      proto::QualityProbe probe;
      if (!proto::ParseQualityRequest({buffer, static_cast<std::size_t>(got)}, probe)) continue;
      if (probe.Sequence % 10 == 0) continue;
      std::uint32_t count = 0;
      {
        std::lock_guard lock(mutex_);
        arrivals_.mark(probe.Sequence);
        count = ++arrivals_.Received;
      }
      if (probe.Sequence % 10 == 5) continue;
      auto answer = proto::BuildQualityAnswer({probe, 0, count}, keySpan());
      sendto(udp_, reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0,
             reinterpret_cast<sockaddr*>(&peer), length);
    }
  }
  void serveTCP() {
    while (!stop_) {
      SOCKET connection = accept(tcp_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) continue;
      std::uint8_t request[proto::kArrivalsRequestSize];
      int have = 0;
      while (have < static_cast<int>(sizeof request)) {
        int got = recv(connection, reinterpret_cast<char*>(request) + have,
                       static_cast<int>(sizeof request) - have, 0);
        if (got <= 0) break;
        have += got;
      }
      proto::SessionKey session;
      if (have == static_cast<int>(sizeof request) &&
          proto::ParseArrivalsRequest(request, session)) {
        proto::Arrivals seen;
        {
          std::lock_guard lock(mutex_);
          seen = arrivals_;
        }
        auto answer = proto::BuildArrivalsAnswer(session, seen, keySpan());
        send(connection, reinterpret_cast<const char*>(answer.data()),
             static_cast<int>(answer.size()), 0);
      }
      closesocket(connection);
    }
  }

  SOCKET udp_ = INVALID_SOCKET;
  SOCKET tcp_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  proto::Arrivals arrivals_;
  std::thread udpThread_, tcpThread_;
};

TEST(QualityStreamWindows, LossDirectionsThroughWinsockAndThePreciseTimer) {
  DroppingResponder responder;
  ASSERT_TRUE(responder.ok());
  Deadline deadline = Deadline::fromNow(platform::systemClock(), 60s);
  QualityReport q = measureQuality(deadline, "127.0.0.1", responder.port(),
                                   {QualityAsk::Given::Valid, 1, 10}, keySpan());
  ASSERT_TRUE(q.Stream) << q.Error;
  const QualityStream& s = *q.Stream;
  EXPECT_EQ(s.Sent, 100);
  EXPECT_EQ(s.LostUp, 10);
  EXPECT_EQ(s.LostDown, 10);
  EXPECT_EQ(s.LostUnknown, 0);
  EXPECT_EQ(s.Answered, 80);
  ASSERT_TRUE(s.RTT);
  // The timer in use and the stream's schedule error, for the record.
  RecordProperty("timer", platform::openPreciseTimer()->kind());
  RecordProperty("schedule_error_us", std::to_string(s.ScheduleErrorUs));
  std::printf("timer %s, schedule error p99 %lld us, rtt p50 %lld us\n",
              platform::openPreciseTimer()->kind().c_str(),
              static_cast<long long>(s.ScheduleErrorUs), static_cast<long long>(s.RTT->P50));
}

// The timer never wakes early, whatever the system's tick.
TEST(QualityStreamWindows, PreciseTimerNeverWakesEarly) {
  auto timer = platform::openPreciseTimer();
  for (int i = 0; i < 20; ++i) {
    const auto target = std::chrono::steady_clock::now() + 3ms;
    timer->sleepUntil(target);
    EXPECT_GE(std::chrono::steady_clock::now(), target);
  }
}

// What this system's ICMP helper does with a TTL: loopback is no hop away,
// so even TTL 1 reaches the destination and its echo reply comes back.
// (Under Wine the helper opens a raw socket when it may, and then reads a
// router's time exceeded as Windows does; without the rights it falls back
// to a datagram ICMP socket on which the time exceeded never arrives, so
// every middle hop times out. The per-hop logic is tested through its seam
// in the unit tests for that reason.)
TEST(TTLEchoWindows, LoopbackAnswersAsTheDestination) {
  auto opened = platform::openTTLEcho();
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  platform::IPv4Address loopback{{127, 0, 0, 1}};
  auto answer = opened.Value->echo(loopback, 1, 1s);
  ASSERT_FALSE(answer.Err) << answer.Err.text();
  ASSERT_TRUE(answer.Value.has_value());
  EXPECT_TRUE(answer.Value->FromDestination);
  EXPECT_EQ(answer.Value->From, loopback);
  EXPECT_LT(answer.Value->RoundTrip, 1s);
}

}  // namespace
}  // namespace checker
