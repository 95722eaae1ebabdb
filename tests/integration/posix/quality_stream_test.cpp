// The quality stream on loopback against the real responder (a clean link:
// nothing lost, every loss direction known) and against a responder of the
// old kind, which knows only the handshake.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "posix/probe_responder.h"
#include "probes/probes.h"
#include "probes/quality.h"

extern char** environ;

namespace checker {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "quorvel-development-key-00000000";
std::span<const std::uint8_t> keySpan() {
  return {reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()};
}

std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// The build's responder with its shipped defaults, stopped at the end.
class RealResponder {
 public:
  RealResponder() {
    // A free port can be taken by another test between the look and the
    // responder's bind: a responder that exits is started again on another.
    for (int attempt = 0; attempt < 5 && !started(); ++attempt) {
      port_ = freePort();
      std::string portText = std::to_string(port_);
      std::string env = "QUORVEL_RESPONDER_KEY=" + kKey;
      char* envp[] = {env.data(), nullptr};
      const char* argv[] = {RESPONDER_BINARY, "--port",    portText.c_str(),
                            "--bind",         "127.0.0.1", nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&pid_, RESPONDER_BINARY, &actions, nullptr, const_cast<char**>(argv), envp) !=
          0)
        pid_ = -1;
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  ~RealResponder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() {
    Deadline d = Deadline::fromNow(platform::systemClock(), 1s);
    return checkUDP(d, "127.0.0.1", port_, keySpan()).OK;
  }
  std::uint16_t port() const { return port_; }

 private:
  // Ready once a handshake is answered; false as soon as the responder has
  // exited (its port was taken), or when it does not answer within 5 s.
  bool started() {
    if (pid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (ready()) return true;
      std::this_thread::sleep_for(50ms);
    }
    // Silent all along: stopped, so no attempt is left running.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(QualityStreamTest, CleanLoopbackAgainstTheResponder) {
  RealResponder responder;
  ASSERT_TRUE(responder.ready());
  Deadline deadline = Deadline::fromNow(platform::systemClock(), 60s);
  QualityReport q = measureQuality(deadline, "127.0.0.1", responder.port(),
                                   {QualityAsk::Given::Valid, 2, 10}, keySpan());
  EXPECT_EQ(q.Error, "");
  EXPECT_EQ(q.Seconds, 2);
  EXPECT_EQ(q.IntervalMs, 10);
  ASSERT_TRUE(q.Stream);
  const QualityStream& s = *q.Stream;
  EXPECT_EQ(s.Sent, 200);
  EXPECT_EQ(s.Answered, 200);
  EXPECT_EQ(s.LostUp + s.LostDown + s.LostUnknown, 0);
  EXPECT_EQ(s.Duplicated, 0);
  ASSERT_TRUE(s.RTT);
  EXPECT_GT(s.RTT->Min, 0);
  EXPECT_LE(s.RTT->Min, s.RTT->P50);
  EXPECT_LE(s.RTT->P99, s.RTT->Max);
  EXPECT_TRUE(s.JitterUpUs && s.JitterDownUs);
  ASSERT_EQ(s.Series.size(), 2u);
  EXPECT_EQ(s.Series[0].Sent + s.Series[1].Sent, 200);
  EXPECT_EQ(s.Series[0].Lost + s.Series[1].Lost, 0);
  // The figures fit the report's form: written and read back the same.
  ServerCheck check;
  check.Quality = q;
  Report report;
  report.Servers = {check};
  auto read = readReport(writeReport(report));
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value, report);

  // UDP working, the arrivals question tells all ten arrived.
  QualityReport arrivals = checkUDPArrivals(deadline, "127.0.0.1", responder.port(),
                                            {QualityAsk::Given::Valid, 2, 10}, keySpan());
  EXPECT_EQ(arrivals.UDPArrived, kArrivalProbes);
  EXPECT_EQ(arrivals.Error, kQualityNoUDP);
}

TEST(QualityStreamTest, StreamIsCutShortByTheDeadline) {
  RealResponder responder;
  ASSERT_TRUE(responder.ready());
  // 7 s left: 1 s answer wait, 3 s arrivals, 1 s margin leave 2 s of the 30.
  Deadline deadline = Deadline::fromNow(platform::systemClock(), 7s + 500ms);
  QualityReport q = measureQuality(deadline, "127.0.0.1", responder.port(),
                                   {QualityAsk::Given::Valid, 30, 100}, keySpan());
  EXPECT_EQ(q.Seconds, 2);
  ASSERT_TRUE(q.Stream);
  EXPECT_EQ(q.Stream->Sent, 20);
  EXPECT_NE(qualityLines(q, 30).find("сокращено"), std::string::npos);
  // No time at all: said so, nothing measured.
  Deadline over = Deadline::fromNow(platform::systemClock(), 3s);
  QualityReport none = measureQuality(over, "127.0.0.1", responder.port(),
                                      {QualityAsk::Given::Valid, 30, 100}, keySpan());
  EXPECT_EQ(none.Error, kQualityNoTime);
  EXPECT_FALSE(none.Stream);
}

// A responder without the stream's opcodes: the report says it cannot
// measure, not that the path loses everything, and the target's other
// members are those of a target without quality.
TEST(QualityStreamTest, OldResponderCannotMeasure) {
  test::ProbeResponder old(test::ResponderMode::Genuine, kKey);
  Deadline deadline = Deadline::fromNow(platform::systemClock(), 60s);
  QualityReport q = measureQuality(deadline, "127.0.0.1", old.port(),
                                   {QualityAsk::Given::Valid, 1, 50}, keySpan());
  EXPECT_EQ(q.Error, kQualityCannotMeasure);
  EXPECT_FALSE(q.Stream);
  EXPECT_TRUE(q.Hops.empty());
  EXPECT_FALSE(q.LossFromTTL);
  QualityReport arrivals = checkUDPArrivals(deadline, "127.0.0.1", old.port(),
                                            {QualityAsk::Given::Valid, 1, 50}, keySpan());
  EXPECT_FALSE(arrivals.UDPArrived);

  ServerCheck check;
  check.Name = "A";
  check.Host = "127.0.0.1";
  check.Port = old.port();
  check.UDP = checkUDP(deadline, "127.0.0.1", old.port(), keySpan());
  EXPECT_TRUE(check.UDP.OK);
  Report report;
  report.Servers = {check};
  const std::string without = writeReport(report);
  report.Servers[0].Quality = q;
  const std::string with = writeReport(report);
  EXPECT_EQ(with, without.substr(0, without.size() - 3) +
                      R"(,"quality":{"seconds":1,"interval_ms":50,"error":")" +
                      kQualityCannotMeasure + "\"}}]}");
}

}  // namespace
}  // namespace checker
