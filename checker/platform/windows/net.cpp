// The Windows calls under the shared socket code: Winsock2 and
// GetAddrInfoW.
#include <algorithm>
#include <cstring>

#include "platform/socket_backend.h"
#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace checker::platform::backend {

using win::socketError;
using win::UniqueSocket;

namespace {

// Winsock takes lengths as int, so a size_t is capped at 1 << 30 before the cast: a span of 3 GiB
// is offered as 1 GiB. The count in the returned Transfer tells the caller how much really moved.
int chunk(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
}

// Neither transfer method waits or retries: a call that would block comes back with count 0 and
// the second field true, and waitReady is the separate step that waits until the deadline.
class WindowsSocket : public Socket {
 public:
  explicit WindowsSocket(std::unique_ptr<UniqueSocket> s) : s_(std::move(s)) {}
  Error waitReady(bool forWrite, TimePoint deadline) override {
    return win::waitReady(s_->get(), forWrite, deadline);
  }
  Transfer send(std::span<const std::uint8_t> data) override {
    int n = ::send(s_->get(), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0);
    if (n >= 0) return {static_cast<std::size_t>(n), false, Error::none()};
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return {0, true, Error::none()};
    return {0, false, socketError("send", code)};
  }
  Transfer receive(std::span<std::uint8_t> buffer) override {
    int n = ::recv(s_->get(), reinterpret_cast<char*>(buffer.data()), chunk(buffer.size()), 0);
    // Zero is a result too: on TCP it means the peer has closed its sending side. The false flag
    // keeps it apart from the would-block case, which also has count 0.
    if (n >= 0) return {static_cast<std::size_t>(n), false, Error::none()};
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return {0, true, Error::none()};
    // A datagram longer than the buffer: its first bytes arrived and
    // decide, as a cut read does elsewhere.
    if (code == WSAEMSGSIZE) return {buffer.size(), false, Error::none()};
    return {0, false, socketError("recv", code)};
  }

 private:
  std::unique_ptr<UniqueSocket> s_;
};

}  // namespace

Result<std::unique_ptr<Socket>> connectSocket(Transport transport, const IPv4Address& address,
                                              std::uint16_t port, TimePoint deadline) {
  auto s = std::make_unique<UniqueSocket>();
  if (transport == Transport::TCP) {
    if (Error e = s->open(SOCK_STREAM, IPPROTO_TCP)) return {nullptr, e};
  } else {
    if (Error e = s->open(SOCK_DGRAM, IPPROTO_UDP)) return {nullptr, e};
  }
  sockaddr_in sa = toSockaddrIn<sockaddr_in>(AF_INET, address, port);
  if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int code = WSAGetLastError();
    // On a non-blocking socket these two codes mean that the attempt has started; any other code
    // is final. A UDP connect sends nothing and only fixes the peer.
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
      return {nullptr, socketError("connect", code)};
    }
    if (Error e = win::waitReady(s->get(), true, deadline)) return {nullptr, e};
    int soError = 0;
    int length = sizeof soError;
    // Being ready does not prove that the connection was made; SO_ERROR holds the outcome of the
    // attempt.
    if (getsockopt(s->get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) !=
        0) {
      // If the query itself fails, its error stands in, so that the initial 0 is not taken for
      // success.
      soError = WSAGetLastError();
    }
    if (soError != 0) return {nullptr, socketError("connect", soError)};
  }
  return {std::make_unique<WindowsSocket>(std::move(s)), Error::none()};
}

// InetPtonW returns 1 only for a full dotted address, so "10.1" gives nullopt. So does a failed
// Winsock start.
std::optional<IPv4Address> parseIPv4Literal(const std::string& host) {
  IPv4Address literal;
  if (!win::ensureWinsock() ||
      InetPtonW(AF_INET, win::widen(host).c_str(), literal.Bytes.data()) != 1) {
    return std::nullopt;
  }
  return literal;
}

// A failed lookup and one without usable addresses both give an empty vector; the resolver's error
// code is dropped. Addresses keep the resolver's order.
std::vector<IPv4Address> lookUpIPv4(const std::string& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  std::vector<IPv4Address> found;
  if (!win::ensureWinsock() ||
      GetAddrInfoW(win::widen(host).c_str(), nullptr, &hints, &list) != 0) {
    return found;
  }
  for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    // The cast below reads a whole sockaddr_in, so shorter entries are skipped.
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    found.push_back(fromSockaddrIn(*reinterpret_cast<const sockaddr_in*>(a->ai_addr)));
  }
  FreeAddrInfoW(list);
  return found;
}

}  // namespace checker::platform::backend
