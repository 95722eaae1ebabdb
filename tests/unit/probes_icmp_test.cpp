// The ICMP echo codec and the exchange's reply matching, on a fake endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "probes/icmp.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using platform::ICMPEndpoint;
using platform::IPv4Address;
using test::FakeClock;

// Pins the echo codec to exact bytes, runs echoExchange and checkICMP against FakeEndpoint, and
// feeds parsePingRTT with ping output. The exchange claims an identifier, sends its request and
// then receives; the fake stores that request, because queued replies copy their identifier from
// it on arrival. One FakeClock serves both the endpoint and the Deadline, so waits take no real
// time and the measured milliseconds are exact.
TEST(ICMPCodecTest, EchoRequestLayoutAndChecksum) {
  auto request = encodeEchoRequest(0xBEEF);
  Bytes expected = {8, 0, 0, 0, 0xBE, 0xEF, 0, 1, 'q', 'u', 'o', 'r', 'v', 'e', 'l'};
  // RFC 1071 by hand: 16-bit words, the odd last byte padded with zero.
  std::uint32_t sum = 0x0800 + 0xBEEF + 0x0001 + 0x7175 + 0x6F72 + 0x7665 + 0x6C00;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The words add up to 0x28A3C. Folding the carry gives 0x8A3C + 2 = 0x8A3E, and the complement
  // 0x75C1 goes in high byte first, as 0x75 and 0xC1.
  std::uint16_t checksum = static_cast<std::uint16_t>(~sum);
  expected[2] = static_cast<std::uint8_t>(checksum >> 8);
  expected[3] = static_cast<std::uint8_t>(checksum & 0xFF);
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(internetChecksum(request), 0);
}

TEST(ICMPCodecTest, Decode) {
  // Three bytes are too few for a message, so there is no result at all. A message whose type can
  // be read but which has no echo fields still decodes, with Echo false.
  EXPECT_FALSE(decodeICMP(Bytes{0, 0, 0}).has_value());
  auto unreachable = decodeICMP(Bytes{3, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->Type, 3);
  EXPECT_FALSE(unreachable->Echo);
  // Type 0 is an echo reply, but five bytes end inside the identifier, so Echo must stay false
  // even though the type fits.
  auto shortReply = decodeICMP(Bytes{0, 0, 0, 0, 0x12});
  ASSERT_TRUE(shortReply);
  EXPECT_FALSE(shortReply->Echo);
  // The checksum bytes 0xAA, 0xBB do not match this message, yet it decodes: a wrong checksum is
  // no reason for decodeICMP to refuse. The identifier and sequence are read high byte first.
  auto reply = decodeICMP(Bytes{0, 0, 0xAA, 0xBB, 0x12, 0x34, 0, 7, 'x'});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->Echo);
  EXPECT_EQ(reply->Identifier, 0x1234);
  EXPECT_EQ(reply->Sequence, 7);
  EXPECT_EQ(reply->Data, Bytes{'x'});
}

// Messages queued by the test; the identifier of the sent request is
// written into those marked to carry it.
class FakeEndpoint : public ICMPEndpoint {
 public:
  // The identifier is unknown while the queue is being built, so Ours and NotOurs tell receive()
  // how to patch it in later. AsGiven leaves the bytes alone, which messages shorter than six
  // bytes need.
  enum class Id { AsGiven, Ours, NotOurs };
  struct Incoming {
    Bytes Message;
    Id Identifier = Id::AsGiven;
    Duration After = 1ms;  // fake time that passes before it arrives
  };
  FakeEndpoint(FakeClock& clock, std::deque<Incoming> incoming)
      : clock_(clock), incoming_(std::move(incoming)) {}

  std::vector<std::uint16_t> Claims;
  // This many of the next claims are answered with Taken before one succeeds; claimIdentifier
  // counts it down.
  int TakenClaims = 0;
  Bytes Sent;
  TimePoint Deadline{};

  bool datagram() const override { return true; }
  Claim claimIdentifier(std::uint16_t identifier) override {
    Claims.push_back(identifier);
    if (TakenClaims > 0) {
      --TakenClaims;
      return Claim::Taken;
    }
    return Claim::Done;
  }
  void setDeadline(TimePoint deadline) override { Deadline = deadline; }
  Error send(std::span<const std::uint8_t> message, const IPv4Address&) override {
    Sent.assign(message.begin(), message.end());
    return Error::none();
  }
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, IPv4Address&) override {
    // An empty queue acts as silence: the clock jumps straight to the stored deadline and the call
    // fails. This needs setDeadline to have been called first, or the jump would go to the default
    // time point.
    if (incoming_.empty()) {
      clock_.advance(Deadline - clock_.now());
      return {0, Error::make("timeout")};
    }
    Incoming next = incoming_.front();
    incoming_.pop_front();
    clock_.advance(next.After);
    // Patching reads bytes 4 and 5 of the stored request, so send() must come before receive() for
    // these messages.
    if (next.Identifier != Id::AsGiven) {
      next.Message[4] = Sent[4];
      // Flipping the lowest bit guarantees a different identifier whatever was drawn: 0x1234
      // becomes 0x1235.
      next.Message[5] = Sent[5] ^ (next.Identifier == Id::NotOurs ? 1 : 0);
    }
    // The buffer must have room for the whole message. The sender's address is left as the caller
    // passed it.
    std::copy(next.Message.begin(), next.Message.end(), buffer.begin());
    return {next.Message.size(), Error::none()};
  }

 private:
  FakeClock& clock_;
  std::deque<Incoming> incoming_;
};

// Builds an echo message with the code and checksum bytes left at zero. The exchange tests accept
// such replies, so they depend on type and identifier, not on a valid checksum.
Bytes echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq, std::string payload) {
  // Sized once: growing the 8-byte header made GCC 12 see a copy past it
  // (-Warray-bounds) that never happens.
  Bytes m(8 + payload.size());
  m[0] = type;
  m[4] = static_cast<std::uint8_t>(id >> 8);
  m[5] = static_cast<std::uint8_t>(id);
  m[6] = static_cast<std::uint8_t>(seq >> 8);
  m[7] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), m.begin() + 8);
  return m;
}

TEST(EchoExchangeTest, SkipsEverythingButAReplyWithOurIdentifier) {
  FakeClock clock;
  Deadline deadline = Deadline::fromNow(clock, 60s);
  using Id = FakeEndpoint::Id;
  FakeEndpoint endpoint(clock,
                        {
                            {Bytes{0, 0}, Id::AsGiven, 2ms},                    // truncated
                            {echo(8, 0, 1, "quorvel"), Id::Ours, 2ms},          // a request
                            {Bytes{3, 3, 0, 0, 0, 0, 0, 0}, Id::AsGiven, 2ms},  // unreachable
                            {echo(0, 0, 1, "quorvel"), Id::NotOurs, 2ms},       // other id
                            {Bytes{0, 0, 0, 0, 1}, Id::AsGiven, 2ms},           // no echo body
                            {echo(0, 0, 7, "something else"), Id::Ours, 3ms},   // ours
                        });
  auto ms = echoExchange(endpoint, IPv4Address{{127, 0, 0, 1}}, deadline);
  ASSERT_FALSE(ms.Err) << ms.Err.text();
  // The time runs up to the accepted reply and includes the skipped messages: 2 + 2 + 2 + 2 + 2 +
  // 3 = 13 ms. That reply has sequence 7 and another payload, so neither takes part in the
  // matching.
  EXPECT_EQ(ms.Value, 13);
  ASSERT_EQ(endpoint.Sent.size(), 15u);
  ASSERT_EQ(endpoint.Claims.size(), 1u);
  EXPECT_EQ(endpoint.Sent[4] * 256 + endpoint.Sent[5], endpoint.Claims[0]);
  // The exchange gets 5 s of the 60 s target deadline, counted from its start; skipped messages do
  // not move it.
  EXPECT_EQ(endpoint.Deadline, deadline.when() - 55s);
}

TEST(EchoExchangeTest, SkippedMessagesLeaveOnlyTheExchangeDeadline) {
  FakeClock clock;
  Deadline deadline = Deadline::fromNow(clock, 60s);
  using Id = FakeEndpoint::Id;
  FakeEndpoint endpoint(clock, {{Bytes{3, 1, 0, 0, 0, 0, 0, 0}, Id::AsGiven, 1ms},
                                {echo(0, 0, 1, "quorvel"), Id::NotOurs, 1ms}});
  auto ms = echoExchange(endpoint, IPv4Address{{127, 0, 0, 1}}, deadline);
  EXPECT_TRUE(ms.Err);
  // The two skipped messages use 2 ms, and the wait still ends at 5 s rather than 5.002 s.
  // Restarting the limit after a skip would let unrelated traffic prolong the exchange.
  EXPECT_EQ(clock.now(), deadline.when() - 55s);
}

TEST(EchoExchangeTest, ExchangeDeadlineIsCutToTheTargetDeadline) {
  FakeClock clock;
  Deadline deadline = Deadline::fromNow(clock, 2s);
  FakeEndpoint endpoint(clock, {});
  EXPECT_TRUE(echoExchange(endpoint, IPv4Address{{127, 0, 0, 1}}, deadline).Err);
  // Only 2 s remain, less than the exchange's own 5 s, so the earlier target deadline is the one
  // set.
  EXPECT_EQ(endpoint.Deadline, deadline.when());
}

TEST(EchoExchangeTest, TakenIdentifierIsDrawnAgain) {
  FakeClock clock;
  Deadline deadline = Deadline::fromNow(clock, 60s);
  FakeEndpoint endpoint(clock, {{echo(0, 0, 1, "quorvel"), FakeEndpoint::Id::Ours, 0ms}});
  // Two refusals mean three claims, and the request must carry the third identifier. A reply after
  // 0 ms is a success with value 0, not a failure.
  endpoint.TakenClaims = 2;
  auto ms = echoExchange(endpoint, IPv4Address{{127, 0, 0, 1}}, deadline);
  ASSERT_FALSE(ms.Err);
  EXPECT_EQ(ms.Value, 0);
  ASSERT_EQ(endpoint.Claims.size(), 3u);
  EXPECT_EQ(endpoint.Sent[4] * 256 + endpoint.Sent[5], endpoint.Claims[2]);
}

TEST(CheckICMPTest, TargetDeadlineEndingDuringTheWaitIsATimeout) {
  // With 2 s the target deadline itself ends the wait, giving the time-out reason. With 60 s the
  // exchange gives up after 5 s while the target still has time, so the reason is no answer.
  for (auto [deadlineIn, reason] : {std::pair{2s, "таймаут"}, std::pair{60s, "нет ответа"}}) {
    FakeClock clock;
    Deadline deadline = Deadline::fromNow(clock, deadlineIn);
    ICMPOpener silent = [&] {
      return Result<ICMPConn>{
          {std::make_unique<FakeEndpoint>(clock, std::deque<FakeEndpoint::Incoming>{}), true},
          Error::none()};
    };
    EXPECT_EQ(checkICMP(deadline, "127.0.0.1", silent), (ProtoResult{false, 0, reason}));
  }
}

TEST(CheckICMPTest, ReasonsAndNoLookupForBadHosts) {
  FakeClock clock;
  int opened = 0;
  // Counts openings, so the test can tell a host refused up front from one that failed after an
  // endpoint was tried.
  ICMPOpener never = [&] {
    ++opened;
    return Result<ICMPConn>{{}, Error::make("no endpoint")};
  };
  // Hosts that are no name start nothing and resolve nothing.
  Deadline live = Deadline::fromNow(clock, 60s);
  EXPECT_EQ(checkICMP(live, "-c 9 192.0.2.1", never), (ProtoResult{false, 0, "нет ответа"}));
  EXPECT_EQ(checkICMP(live, "", never), (ProtoResult{false, 0, "нет ответа"}));
  EXPECT_EQ(opened, 0);
  // After the target deadline the reason is the time-out.
  Deadline over = Deadline::fromNow(clock, 0s);
  // The ended deadline takes precedence over the bad host, which on a live deadline would give the
  // no-answer reason.
  EXPECT_EQ(checkICMP(over, "bad host", never), (ProtoResult{false, 0, "таймаут"}));
}

// The fallback 999 marks output without a usable time. A match is "time" or "Time", then = or <,
// digits and "ms" with nothing between; the first match wins. The largest 64-bit value is still
// returned, while a number beyond it gives the fallback.
TEST(ParsePingRTTTest, Table) {
  struct Case {
    const char* Output;
    std::int64_t Expected;
  } cases[] = {
      {"Reply from 192.0.2.1: bytes=32 time=14ms TTL=57\r\n", 14},
      {"Reply from 127.0.0.1: bytes=32 time<1ms TTL=128\r\n", 1},
      {"Time=7ms", 7},
      {"time=14 ms", 999},
      {"time=12.5ms", 999},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms\n", 999},
      {"Ответ от 192.0.2.1: число байт=32 время=14мс TTL=57\r\n", 999},
      {"a time=3ms b time=2ms", 3},
      {"TIME=5ms", 999},
      {"time>5ms", 999},
      {"time=99999999999999999999ms", 999},
      {"time=9223372036854775807ms", 9223372036854775807},
      {"xtime=0ms", 0},
      {"", 999},
      // A near miss does not end the search: the next match counts.
      {"time=1 time=2ms", 2},
      {"time=1time=2ms", 2},
      {"time=ms time<4ms", 4},
      // Cut short at the end of the output.
      {"time=5m", 999},
      {"time=", 999},
      {"time<", 999},
      {"Time<3msx", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output);
    EXPECT_EQ(parsePingRTT(c.Output, 999), c.Expected);
  }
}

// Found by fuzzing: a long run of digits once overflowed the stack of the
// pattern matcher; the captured output may hold megabytes of it.
TEST(ParsePingRTTTest, LongDigitRuns) {
  std::string digits(200000, '1');
  // This run has the right shape, ending in "ms", but its value does not fit 64 bits, so the
  // fallback is returned.
  EXPECT_EQ(parsePingRTT("time=" + digits.substr(0, 50000) + "ms", 999), 999);
  EXPECT_EQ(parsePingRTT("time=" + digits, 999), 999);
  // The long run lacks "ms" and is passed over; the search must go on behind it to find 8.
  EXPECT_EQ(parsePingRTT("time=" + digits + " time=8ms", 999), 8);
}

}  // namespace
}  // namespace checker
