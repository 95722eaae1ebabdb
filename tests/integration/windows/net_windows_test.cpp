// Winsock sockets and the ICMP helper of the Windows backends on loopback.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/icmp.h"
#include "platform/net.h"
#include "platform/windows/winsock.h"

namespace {

using namespace std::chrono_literals;
using checker::platform::IPv4Address;
using Clock = std::chrono::steady_clock;

// A loopback socket of the test's own, bound to a free port.
struct LoopbackSocket {
  SOCKET S = INVALID_SOCKET;
  std::uint16_t Port = 0;
  explicit LoopbackSocket(int type) {
    checker::platform::win::ensureWinsock();
    S = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(S, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int length = sizeof sa;
    getsockname(S, reinterpret_cast<sockaddr*>(&sa), &length);
    Port = ntohs(sa.sin_port);
    // Only stream sockets listen. The backlog lets connectTCP finish while the test, on the same
    // thread, has yet to call accept.
    if (type == SOCK_STREAM) listen(S, 4);
  }
  ~LoopbackSocket() { closesocket(S); }
};

// A view, not a copy: the string must outlive its use. A temporary made in a call's argument lasts
// until that full expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WindowsNet, TCPExchangeReadDeadlineAndPeerClose) {
  LoopbackSocket listener(SOCK_STREAM);
  auto connected = checker::platform::connectTCP("127.0.0.1", listener.Port, Clock::now() + 5s);
  ASSERT_FALSE(connected.Err) << connected.Err.text();
  auto& connection = *connected.Value;
  SOCKET peer = accept(listener.S, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);

  // Nothing to read: the read ends at its deadline.
  connection.setDeadline(Clock::now() + 300ms);
  std::vector<std::uint8_t> buffer(78);
  auto start = Clock::now();
  auto silent = connection.readSome(buffer);
  EXPECT_TRUE(silent.Err);
  // Allows 50 ms of slack below the 300 ms deadline for clock and timer rounding.
  EXPECT_GE(Clock::now() - start, 250ms);

  // Deadlines are points in time, and the last one has passed, so the exchange needs a new one.
  connection.setDeadline(Clock::now() + 5s);
  ASSERT_FALSE(connection.writeAll(bytes("request")));
  char got[16] = {0};
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 7);
  EXPECT_EQ(std::string(got, 7), "request");
  send(peer, "answer", 6, 0);
  auto read = connection.readSome(buffer);
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + read.Value), "answer");
  closesocket(peer);
  // An orderly close is a successful read of 0 bytes, unlike the missed deadline above, which is
  // an error.
  auto closed = connection.readSome(buffer);
  EXPECT_FALSE(closed.Err);
  EXPECT_EQ(closed.Value, 0u);
}

TEST(WindowsNet, RefusedTCPConnectionFails) {
  std::uint16_t port;
  {
    // The probe closes at the end of this block, leaving a port number that was free a moment ago
    // and has no listener.
    LoopbackSocket probe(SOCK_STREAM);
    port = probe.Port;
  }
  auto connected = checker::platform::connectTCP("127.0.0.1", port, Clock::now() + 5s);
  EXPECT_TRUE(connected.Err);
}

TEST(WindowsNet, LongDatagramIsReadCutToTheBuffer) {
  LoopbackSocket server(SOCK_DGRAM);
  auto made = checker::platform::connectUDP("127.0.0.1", server.Port, Clock::now() + 5s);
  ASSERT_FALSE(made.Err) << made.Err.text();
  auto& udp = *made.Value;
  udp.setDeadline(Clock::now() + 5s);
  ASSERT_FALSE(udp.send(bytes("ping")));
  char got[64];
  sockaddr_in from{};
  int length = sizeof from;
  // The server socket is not connected, so the client's address, stored in from, is needed to send
  // the answer back.
  ASSERT_EQ(recvfrom(server.S, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length), 4);
  std::string longAnswer(300, 'x');
  longAnswer.replace(0, 5, "QPRB!");
  sendto(server.S, longAnswer.data(), static_cast<int>(longAnswer.size()), 0,
         reinterpret_cast<sockaddr*>(&from), length);
  // 44 bytes shorter than the 300-byte answer. Winsock itself reports an oversized datagram as
  // WSAEMSGSIZE; receive must turn that into a plain read of 256 bytes.
  std::vector<std::uint8_t> buffer(256);
  auto read = udp.receive(buffer);
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value, 256u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "QPRB!");
}

TEST(WindowsNet, LiteralNeedsNoLookupAndOddTextIsRefused) {
  auto literal = checker::platform::resolveIPv4("127.0.0.1", Clock::now() + 1s);
  ASSERT_FALSE(literal.Err);
  ASSERT_EQ(literal.Value.size(), 1u);
  EXPECT_EQ(literal.Value[0], (IPv4Address{{127, 0, 0, 1}}));
  EXPECT_TRUE(checker::platform::resolveIPv4("", Clock::now() + 1s).Err);
  // The explicit length 3 keeps the NUL and the b; without it the string would end after "a".
  EXPECT_TRUE(checker::platform::resolveIPv4(std::string("a\0b", 3), Clock::now() + 1s).Err);
}

TEST(WindowsICMP, HelperEchoCarriesThePayloadAndTheClaimedIdentifier) {
  auto opened = checker::platform::openICMPDatagram();
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  auto& endpoint = *opened.Value;
  EXPECT_TRUE(endpoint.datagram());
  ASSERT_EQ(endpoint.claimIdentifier(0xBEEF), checker::platform::ICMPEndpoint::Claim::Done);
  endpoint.setDeadline(Clock::now() + 3s);
  // An echo request: type 8, code 0, a checksum of zero while it is being computed, the claimed
  // identifier 0xBEEF, and sequence number 1.
  std::vector<std::uint8_t> request = {8, 0, 0, 0, 0xBE, 0xEF, 0, 1};
  for (char c : std::string("quorvel")) request.push_back(static_cast<std::uint8_t>(c));
  std::uint32_t sum = 0;
  // Adds up big-endian 16-bit words. The 15 bytes are odd in number, so the final 'l' counts as
  // 0x6C00. The total 0x28A3C folds to 0x8A3E, whose complement 0x75C1 goes into bytes 2 and 3.
  for (std::size_t i = 0; i < request.size(); i += 2) {
    sum +=
        static_cast<std::uint32_t>(request[i] << 8 | (i + 1 < request.size() ? request[i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  request[2] = static_cast<std::uint8_t>(~sum >> 8);
  request[3] = static_cast<std::uint8_t>(~sum);
  auto sent = endpoint.send(request, IPv4Address{{127, 0, 0, 1}});
  // Only a failure of the helper itself skips the test; any other send error fails it below.
  if (sent.failed() && sent.text().find("ICMP helper failed") != std::string::npos) {
    // Wine makes ICMP through the Linux side: as an ordinary user only when
    // net.ipv4.ping_group_range covers it.
    GTEST_SKIP() << "no ICMP for this user under Wine: " << sent.text();
  }
  ASSERT_FALSE(sent) << sent.text();
  std::vector<std::uint8_t> reply(1500);
  IPv4Address from;
  auto got = endpoint.receive(reply, from);
  ASSERT_FALSE(got.Err) << got.Err.text();
  // 8 header bytes plus the 7 of "quorvel": the reply starts at the ICMP header, with no IP header
  // before it.
  ASSERT_EQ(got.Value, 15u);
  EXPECT_EQ(reply[0], 0);  // echo reply
  EXPECT_EQ(reply[4], 0xBE);
  EXPECT_EQ(reply[5], 0xEF);
  EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 15), "quorvel");
  EXPECT_EQ(from, (IPv4Address{{127, 0, 0, 1}}));
}

}  // namespace
