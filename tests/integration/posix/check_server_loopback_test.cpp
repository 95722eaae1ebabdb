// One target checked end to end on loopback with the real probes: ICMP (root
// for the raw endpoint), TCP and UDP against a test responder, the real
// trace command; hop names are left out (no lookups from this machine).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "console/console.h"
#include "posix/probe_responder.h"
#include "probes/probes.h"

namespace checker {
namespace {

using namespace std::chrono_literals;
using test::ProbeResponder;
using test::ResponderMode;

TEST(CheckServerLoopbackTest, RealProbesAgainstAResponder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the raw ICMP endpoint needs root";
  const std::string key = "quorvel-development-key-00000000";
  ProbeResponder responder(ResponderMode::Genuine, key);
  ServerProbes probes = realProbes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  probes.Resolve = [](std::vector<HopInfo> hops) { return hops; };
  StringOutput out;
  Deadline deadline = Deadline::fromNow(platform::systemClock(), 60s);
  ServerCheck check =
      checkServer(out, deadline, srv{"local", "127.0.0.1", responder.port()}, probes);
  EXPECT_TRUE(check.ICMP.OK) << check.ICMP.Err;
  EXPECT_TRUE(check.TCP.OK) << check.TCP.Err;
  EXPECT_TRUE(check.UDP.OK) << check.UDP.Err;
  // Two TCP and two UDP attempts reached the responder.
  EXPECT_EQ(responder.requests(), 4);
  std::regex lines(
      "        ICMP  OK  \\d+ мс\n"
      "        TCP   OK  \\d+ мс\n"
      "        UDP   OK  \\d+ мс\n"
      "        Трассировка... \\d+ хопов\n");
  EXPECT_TRUE(std::regex_match(out.text(), lines)) << out.text();
  // The route to loopback is one hop.
  ASSERT_EQ(check.ICMPTrace.size(), 1u);
  EXPECT_EQ(check.ICMPTrace[0].TTL, 1);
  // The command answered for hop 1 from 127.0.0.1, and a loopback address
  // is never taken for a router's: the hop is kept, shown without an address.
  EXPECT_TRUE(check.ICMPTrace[0].Lost);
  EXPECT_EQ(check.ICMPTrace[0].IP, "");
  EXPECT_TRUE(check.TCPTrace.empty());
  EXPECT_TRUE(check.UDPTrace.empty());
}

}  // namespace
}  // namespace checker
