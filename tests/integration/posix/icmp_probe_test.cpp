// ICMP echo to 127.0.0.1 on the raw endpoint, and on the datagram endpoint
// inside a network namespace of the test's own that allows it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/icmp.h"
#include "platform/process.h"
#include "probes/icmp.h"

namespace checker {
namespace {

using namespace std::chrono_literals;

Deadline target(Duration d = 60s) {
  return Deadline::fromNow(platform::systemClock(), d);
}

const platform::IPv4Address kLoopback{{127, 0, 0, 1}};

bool run(const std::vector<std::string>& args) {
  auto outcome = platform::runProcess("ip", args, std::chrono::steady_clock::now() + 20s);
  return outcome.How == platform::ProcessOutcome::End::Exited && outcome.ExitCode == 0;
}

TEST(ICMPProbeTest, RawEndpointToLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "a raw ICMP socket needs root";
  auto raw = platform::openICMPRaw();
  ASSERT_FALSE(raw.Err) << raw.Err.text();
  EXPECT_FALSE(raw.Value->datagram());
  auto ms = echoExchange(*raw.Value, kLoopback, target());
  ASSERT_FALSE(ms.Err) << ms.Err.text();
  EXPECT_GE(ms.Value, 0);
  EXPECT_LT(ms.Value, 1000);
  // Through the check as a whole: whichever endpoint this host allows.
  ProtoResult check = checkICMP(target(), "127.0.0.1");
  EXPECT_TRUE(check.OK) << check.Err;
}

// A network namespace made for one test and always removed.
class Namespace {
 public:
  Namespace() : name_("chk-icmp-" + std::to_string(::getpid())) {
    created_ = run({"netns", "add", name_});
  }
  ~Namespace() {
    if (created_) run({"netns", "delete", name_});
  }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
};

// Runs body on a thread that has entered the namespace (setns changes the
// calling thread only; sockets keep the namespace they were made in).
template <class Body>
bool inNamespace(const Namespace& ns, Body body) {
  bool entered = false;
  std::thread worker([&] {
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) body();
  });
  worker.join();
  return entered;
}

TEST(ICMPProbeTest, DatagramEndpointInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  Namespace ns;
  if (!ns.created()) GTEST_SKIP() << "ip netns add failed: no network namespaces here";
  ASSERT_TRUE(run({"-n", ns.name(), "link", "set", "lo", "up"}));
  ASSERT_TRUE(run({"netns", "exec", ns.name(), "sysctl", "-q", "-w",
                   "net.ipv4.ping_group_range=0 2147483647"}));
  bool entered = inNamespace(ns, [] {
    auto conn = openICMPConn();
    ASSERT_FALSE(conn.Err) << conn.Err.text();
    EXPECT_TRUE(conn.Value.Datagram);
    EXPECT_TRUE(conn.Value.Endpoint->datagram());
    auto ms = echoExchange(*conn.Value.Endpoint, kLoopback, target());
    ASSERT_FALSE(ms.Err) << ms.Err.text();
    EXPECT_LT(ms.Value, 1000);
    // Unbound, the socket gets a port of the kernel's choosing, which
    // becomes the identifier on the wire: the reply does not carry ours.
    auto unbound = platform::openICMPDatagram();
    ASSERT_FALSE(unbound.Err);
    unbound.Value->setDeadline(std::chrono::steady_clock::now() + 2s);
    auto request = encodeEchoRequest(0x1234);
    ASSERT_FALSE(unbound.Value->send(request, kLoopback));
    std::uint8_t buffer[1500];
    platform::IPv4Address from;
    auto got = unbound.Value->receive(buffer, from);
    ASSERT_FALSE(got.Err) << got.Err.text();
    auto reply = decodeICMP(std::span<const std::uint8_t>(buffer, got.Value));
    ASSERT_TRUE(reply && reply->Echo);
    EXPECT_EQ(reply->Type, kICMPEchoReply);
    EXPECT_NE(reply->Identifier, 0x1234);
  });
  EXPECT_TRUE(entered);
}

TEST(ICMPProbeTest, DatagramEndpointRefusedOutsideTheGroupRange) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  Namespace ns;
  if (!ns.created()) GTEST_SKIP() << "ip netns add failed: no network namespaces here";
  ASSERT_TRUE(run({"-n", ns.name(), "link", "set", "lo", "up"}));
  ASSERT_TRUE(
      run({"netns", "exec", ns.name(), "sysctl", "-q", "-w", "net.ipv4.ping_group_range=1 0"}));
  bool entered = inNamespace(ns, [] {
    EXPECT_TRUE(platform::openICMPDatagram().Err);
    // The raw endpoint is next in line.
    auto conn = openICMPConn();
    ASSERT_FALSE(conn.Err) << conn.Err.text();
    EXPECT_FALSE(conn.Value.Datagram);
  });
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace checker
