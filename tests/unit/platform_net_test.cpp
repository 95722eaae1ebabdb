// Sockets and ICMP endpoints whose deadline was never set: every call fails
// at once instead of waiting without a limit.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/icmp.h"
#include "platform/net.h"

namespace {

using namespace std::chrono_literals;
using checker::Result;
using checker::platform::ICMPEndpoint;
using checker::platform::IPv4Address;

TEST(UnsetDeadlineTest, UDPSocketFailsAtOnce) {
  // A connected UDP socket needs no peer; port 9 (discard) answers nothing.
  auto socket =
      checker::platform::connectUDP("127.0.0.1", 9, std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(socket.Err) << socket.Err.text();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_TRUE(socket.Value->send(buffer).failed());
  EXPECT_TRUE(socket.Value->receive(buffer).Err);
}

TEST(UnsetDeadlineTest, ICMPEndpointsFailAtOnce) {
  // Either kind may be refused without the rights for it; those that open
  // must refuse to send and to wait.
  const std::array<std::uint8_t, 8> echoRequest = {8, 0, 0xF7, 0xFE, 0, 1, 0, 0};
  int opened = 0;
  for (auto open : {checker::platform::openICMPDatagram, checker::platform::openICMPRaw}) {
    Result<std::unique_ptr<ICMPEndpoint>> endpoint = open();
    if (endpoint.Err) continue;
    ++opened;
    ASSERT_NE(endpoint.Value->claimIdentifier(1), ICMPEndpoint::Claim::Failed);
    EXPECT_TRUE(endpoint.Value->send(echoRequest, IPv4Address{{127, 0, 0, 1}}).failed());
    std::array<std::uint8_t, 64> buffer{};
    IPv4Address from;
    EXPECT_TRUE(endpoint.Value->receive(buffer, from).Err);
  }
  if (opened == 0) GTEST_SKIP() << "no ICMP endpoint can be opened here";
}

}  // namespace
