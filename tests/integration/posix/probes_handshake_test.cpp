// TCP and UDP probes against test responders on loopback, in every outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "posix/probe_responder.h"
#include "probes/probes.h"
#include "target/deadline.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::ProbeResponder;
using test::ResponderMode;

// Both sides share this key: each ProbeResponder is built with it, and the probes get it through
// keyBytes().
const std::string kKey = "quorvel-development-key-00000000";

// A view into kKey, not a copy; it stays valid because kKey lives as long as the program.
std::span<const std::uint8_t> keyBytes() {
  return {reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()};
}

// The default of 60 s lies far beyond a probe's own 5 s wait, so that wait decides; tests pass a
// shorter time to see which limit ends first.
Deadline target(Duration d = 60s) {
  return Deadline::fromNow(platform::systemClock(), d);
}

// Failures are compared as whole results, so these also require a time of 0 and the exact message.
const ProtoResult kNoConnection{false, 0, "нет соединения"};
const ProtoResult kNoAnswer{false, 0, "нет ответа"};
const ProtoResult kBadAnswer{false, 0, "неверный ответ сервера"};

// Each mode is tried over both protocols, since the same fault can read differently. A short
// answer is no answer over TCP but a bad one over UDP, and leading junk is survived over TCP while
// over UDP it spoils the result.
TEST(HandshakeProbeTest, EveryResponderMode) {
  struct Case {
    ResponderMode Mode;
    const char* Name;
    const char* TCP;  // nullptr: success
    // Read as TCP is: nullptr expects success, any other value is the exact error text.
    const char* UDP;
  } cases[] = {
      {ResponderMode::Genuine, "genuine", nullptr, nullptr},
      {ResponderMode::Short, "short", "нет ответа", "неверный ответ сервера"},
      {ResponderMode::Long, "long", nullptr, nullptr},
      {ResponderMode::Split, "split", nullptr, nullptr},
      {ResponderMode::Closing, "closing", "нет ответа", "нет ответа"},
      {ResponderMode::WrongKey, "wrong client key", "неверный ответ сервера",
       "неверный ответ сервера"},
      {ResponderMode::WrongHMAC, "wrong HMAC", "неверный ответ сервера", "неверный ответ сервера"},
      {ResponderMode::JunkFlood, "junk flood first", nullptr, "неверный ответ сервера"},
      {ResponderMode::GenuineThenFlood, "flood after the answer", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh responder for each row keeps one mode's leftovers, such as a flood, out of the next.
    // Both probes use its one port number.
    ProbeResponder responder(c.Mode, kKey);
    // UDP closing mode ignores datagrams: keep that wait short.
    ProtoResult tcp = checkTCP(target(), "127.0.0.1", responder.port(), keyBytes());
    ProtoResult udp = checkUDP(target(2s), "127.0.0.1", responder.port(), keyBytes());
    if (c.TCP == nullptr) {
      EXPECT_TRUE(tcp.OK) << tcp.Err;
      EXPECT_TRUE(tcp.Err.empty());
      EXPECT_LT(tcp.Ms, 3000);
    } else {
      // Comparing the whole result also checks that a failed probe reports 0 ms.
      EXPECT_EQ(tcp, (ProtoResult{false, 0, c.TCP}));
    }
    if (c.UDP == nullptr) {
      EXPECT_TRUE(udp.OK) << udp.Err;
      EXPECT_LT(udp.Ms, 3000);
    } else {
      EXPECT_EQ(udp, (ProtoResult{false, 0, c.UDP}));
    }
  }
}

TEST(HandshakeProbeTest, ByNameOverIPv4) {
  ProbeResponder responder(ResponderMode::Genuine, kKey);
  EXPECT_TRUE(checkTCP(target(), "localhost", responder.port(), keyBytes()).OK);
  EXPECT_TRUE(checkUDP(target(), "localhost", responder.port(), keyBytes()).OK);
}

TEST(HandshakeProbeTest, WrongSharedKeyOnOurSide) {
  ProbeResponder responder(ResponderMode::Genuine, kKey);
  // Same length as kKey and different only in the last character, so the refusal comes from the
  // key's content and not from its size.
  std::string other = "quorvel-development-key-00000001";
  std::span<const std::uint8_t> otherKey(reinterpret_cast<const std::uint8_t*>(other.data()),
                                         other.size());
  EXPECT_EQ(checkTCP(target(), "127.0.0.1", responder.port(), otherKey), kBadAnswer);
  EXPECT_EQ(checkUDP(target(), "127.0.0.1", responder.port(), otherKey), kBadAnswer);
}

TEST(HandshakeProbeTest, NoListener) {
  std::uint16_t port;
  {
    ProbeResponder gone(ResponderMode::Genuine, kKey);
    // Only the number outlives the block: the responder is gone by the closing brace, so the
    // probes below meet a port without a listener.
    port = gone.port();
  }
  // TCP learns of the refusal while connecting, hence no connection rather than no answer.
  EXPECT_EQ(checkTCP(target(), "127.0.0.1", port, keyBytes()), kNoConnection);
  // Over UDP only the read shows the refusal.
  EXPECT_EQ(checkUDP(target(), "127.0.0.1", port, keyBytes()), kNoAnswer);
}

TEST(HandshakeProbeTest, NothingSentToImpossibleTargets) {
  ProbeResponder responder(ResponderMode::Genuine, kKey);
  // The last value catches a port cut to 16 bits: with the responder on 40000 it is 105536, which
  // would wrap back to 40000 and reach it.
  for (std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536},
                            std::int64_t{responder.port()} + 65536}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(checkTCP(target(), "127.0.0.1", port, keyBytes()), kNoConnection);
    EXPECT_EQ(checkUDP(target(), "127.0.0.1", port, keyBytes()), kNoConnection);
  }
  // Two of these contain the responder's own address with extra characters, so a lenient parser
  // would get through to it.
  for (const char* host : {"2001:db8::5", "-1 127.0.0.1", "127.0.0.1 ", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(checkTCP(target(), host, responder.port(), keyBytes()), kNoConnection);
    EXPECT_EQ(checkUDP(target(), host, responder.port(), keyBytes()), kNoConnection);
  }
  // The results alone can't show that nothing was sent; the responder's count does, over all the
  // targets above.
  EXPECT_EQ(responder.requests(), 0);
}

TEST(HandshakeProbeTest, SilentTCPWaitsItsOwnFiveSeconds) {
  ProbeResponder responder(ResponderMode::Silent, kKey);
  auto start = std::chrono::steady_clock::now();
  // The exchange keeps its 5 s even though the target deadline ends first.
  ProtoResult tcp = checkTCP(target(1s), "127.0.0.1", responder.port(), keyBytes());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(tcp, kNoAnswer);
  // The 100 ms below 5 s allow for timer rounding, and the wide upper bound for a loaded machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
}

// Unlike TCP, the UDP wait ends at whichever comes first: about 1 s under a 1 s deadline, about 5
// s under the 60 s one.
TEST(HandshakeProbeTest, SilentUDPWaitsUntilTheEarlierLimit) {
  ProbeResponder responder(ResponderMode::Silent, kKey);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checkUDP(target(1s), "127.0.0.1", responder.port(), keyBytes()), kNoAnswer);
  auto cut = std::chrono::steady_clock::now() - start;
  EXPECT_GE(cut, 900ms);
  EXPECT_LT(cut, 4s);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(checkUDP(target(), "127.0.0.1", responder.port(), keyBytes()), kNoAnswer);
  auto full = std::chrono::steady_clock::now() - start;
  EXPECT_GE(full, 4900ms);
  EXPECT_LT(full, 9s);
}

}  // namespace
}  // namespace checker
