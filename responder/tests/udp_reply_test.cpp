// The reply's source comes from the request's packet information, built and
// read here by hand, without sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "udp_reply.h"

namespace responder {
namespace {

// A received message whose control data holds the given messages.
struct Received {
  // Aligned because cmsghdr is accessed in place, and zeroed because CMSG_NXTHDR may read the
  // length of a header not yet written.
  alignas(cmsghdr) char Control[256] = {};
  msghdr Message{};

  template <class Info>
  void add(int level, int type, const Info& info) {
    Message.msg_control = Control;
    std::size_t used = Message.msg_controllen;
    // The length grows before the walk, since the CMSG macros give no header beyond
    // msg_controllen. On 64-bit Linux a 16-byte timeval takes 32 bytes, so the next add starts
    // with used at 32 and the loop steps from offset 0 to 32.
    Message.msg_controllen = used + CMSG_SPACE(sizeof info);
    cmsghdr* c = CMSG_FIRSTHDR(&Message);
    while (c && reinterpret_cast<char*>(c) < Control + used) c = CMSG_NXTHDR(&Message, c);
    ASSERT_NE(c, nullptr);
    c->cmsg_level = level;
    c->cmsg_type = type;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: for the 12 bytes of
    // in_pktinfo, 28 against 32 on 64-bit Linux.
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
};

// The one message of a reply's control data.
template <class Info>
Info onlyInfo(char* control, std::size_t length, int level, int type) {
  // Reads the control bytes back through a fresh header, so only the returned length decides what
  // belongs to the reply.
  msghdr reply{};
  reply.msg_control = control;
  reply.msg_controllen = length;
  cmsghdr* c = CMSG_FIRSTHDR(&reply);
  Info info{};
  // ASSERT_NE needs a function returning void, so a missing header is reported here and left by
  // hand on the next line.
  EXPECT_NE(c, nullptr);
  if (!c) return info;
  EXPECT_EQ(c->cmsg_level, level);
  EXPECT_EQ(c->cmsg_type, type);
  EXPECT_EQ(c->cmsg_len, CMSG_LEN(sizeof info));
  std::memcpy(&info, CMSG_DATA(c), sizeof info);
  // A second message in the control data fails the test.
  EXPECT_EQ(CMSG_NXTHDR(&reply, c), nullptr);
  return info;
}

TEST(UDPReplySource, IPv4LeavesFromTheAddressItArrivedAt) {
  // The two addresses differ and the interface index is not zero, so a plain copy of the arriving
  // information would fail the checks below.
  in_pktinfo arrived{};
  arrived.ipi_ifindex = 7;
  inet_pton(AF_INET, "203.0.113.5", &arrived.ipi_addr);      // the request's destination
  inet_pton(AF_INET, "203.0.113.9", &arrived.ipi_spec_dst);  // the interface's own address
  Received received;
  received.add(IPPROTO_IP, IP_PKTINFO, arrived);
  alignas(cmsghdr) char control[kReplyControlSize];
  std::size_t length =
      replySourceControl(received.Message, std::span<char, kReplyControlSize>(control));
  ASSERT_EQ(length, CMSG_SPACE(sizeof(in_pktinfo)));
  auto info = onlyInfo<in_pktinfo>(control, length, IPPROTO_IP, IP_PKTINFO);
  // The source is the address the request came to, on any interface.
  EXPECT_EQ(info.ipi_spec_dst.s_addr, arrived.ipi_addr.s_addr);
  EXPECT_EQ(info.ipi_ifindex, 0);
}

TEST(UDPReplySource, IPv6LeavesFromTheAddressItArrivedAt) {
  in6_pktinfo arrived{};
  // IPv6 packet information has a single address field; only the index must change, from 3 to 0.
  arrived.ipi6_ifindex = 3;
  inet_pton(AF_INET6, "2001:db8::5", &arrived.ipi6_addr);
  Received received;
  received.add(IPPROTO_IPV6, IPV6_PKTINFO, arrived);
  alignas(cmsghdr) char control[kReplyControlSize];
  std::size_t length =
      replySourceControl(received.Message, std::span<char, kReplyControlSize>(control));
  ASSERT_EQ(length, CMSG_SPACE(sizeof(in6_pktinfo)));
  auto info = onlyInfo<in6_pktinfo>(control, length, IPPROTO_IPV6, IPV6_PKTINFO);
  EXPECT_EQ(std::memcmp(&info.ipi6_addr, &arrived.ipi6_addr, sizeof arrived.ipi6_addr), 0);
  EXPECT_EQ(info.ipi6_ifindex, 0u);
}

TEST(UDPReplySource, OtherControlMessagesAreNotCopied) {
  // No control data at all: msg_controllen is 0 and the walk finds no first header.
  Received none;
  alignas(cmsghdr) char control[kReplyControlSize];
  EXPECT_EQ(replySourceControl(none.Message, std::span<char, kReplyControlSize>(control)), 0u);

  // A timestamp beside the packet information: only the latter goes back.
  Received mixed;
  timeval stamp{1, 2};
  // The timestamp comes first, so the search must go past a foreign message to reach the packet
  // information.
  mixed.add(SOL_SOCKET, SO_TIMESTAMP, stamp);
  in_pktinfo arrived{};
  inet_pton(AF_INET, "198.51.100.7", &arrived.ipi_addr);
  mixed.add(IPPROTO_IP, IP_PKTINFO, arrived);
  std::size_t length =
      replySourceControl(mixed.Message, std::span<char, kReplyControlSize>(control));
  auto info = onlyInfo<in_pktinfo>(control, length, IPPROTO_IP, IP_PKTINFO);
  EXPECT_EQ(info.ipi_spec_dst.s_addr, arrived.ipi_addr.s_addr);

  Received stampOnly;
  stampOnly.add(SOL_SOCKET, SO_TIMESTAMP, stamp);
  // The buffer still holds the previous reply's bytes; the returned 0 is what tells the caller to
  // ignore them.
  EXPECT_EQ(replySourceControl(stampOnly.Message, std::span<char, kReplyControlSize>(control)), 0u);
}

}  // namespace
}  // namespace responder
