#include "platform/net.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace checker::platform {

using win::socketError;
using win::UniqueSocket;
using win::waitReady;
using win::WinsockSession;

namespace {

// One lookup on a worker thread. The caller waits for it only until its
// deadline; a lookup that takes longer finishes on its own and frees the
// state it shares with the caller when the last of the two lets go.
struct Lookup {
  std::mutex Mutex;
  std::condition_variable Done;
  bool Finished = false;
  std::vector<IPv4Address> Addresses;
};

void lookUp(const std::shared_ptr<Lookup>& lookup, const std::wstring& host) {
  std::vector<IPv4Address> found;
  {
    WinsockSession session;
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    if (session.ok() && GetAddrInfoW(host.c_str(), nullptr, &hints, &list) == 0) {
      for (ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        IPv4Address address;
        std::memcpy(address.Bytes.data(), &in->sin_addr, 4);
        found.push_back(address);
      }
      FreeAddrInfoW(list);
    }
  }
  std::lock_guard<std::mutex> lock(lookup->Mutex);
  lookup->Addresses = std::move(found);
  lookup->Finished = true;
  lookup->Done.notify_all();
}

sockaddr_in toSockaddr(const IPv4Address& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, address.Bytes.data(), 4);
  return sa;
}

int chunk(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, 1 << 30));
}

class WindowsTCPConnection : public TCPConnection {
 public:
  explicit WindowsTCPConnection(std::unique_ptr<UniqueSocket> s) : s_(std::move(s)) {}
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }
  Error writeAll(std::span<const std::uint8_t> data) override {
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (Error e = waitReady(s_->get(), true, deadline_)) return e;
      int n = ::send(s_->get(), reinterpret_cast<const char*>(data.data() + sent),
                     chunk(data.size() - sent), 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK) {
        return socketError("send", WSAGetLastError());
      }
    }
    return Error::none();
  }
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (Error e = waitReady(s_->get(), false, deadline_)) return {0, e};
      int n = ::recv(s_->get(), reinterpret_cast<char*>(buffer.data()), chunk(buffer.size()), 0);
      if (n >= 0) return {static_cast<std::size_t>(n), Error::none()};
      int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return {0, socketError("recv", code)};
    }
  }

 private:
  std::unique_ptr<UniqueSocket> s_;
  TimePoint deadline_ = TimePoint::min();
};

class WindowsUDPSocket : public UDPSocket {
 public:
  explicit WindowsUDPSocket(std::unique_ptr<UniqueSocket> s) : s_(std::move(s)) {}
  void setDeadline(TimePoint deadline) override { deadline_ = deadline; }
  Error send(std::span<const std::uint8_t> data) override {
    for (;;) {
      if (Error e = waitReady(s_->get(), true, deadline_)) return e;
      int n = ::send(s_->get(), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0);
      if (n >= 0) return Error::none();
      int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return socketError("send", code);
    }
  }
  Result<std::size_t> receive(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (Error e = waitReady(s_->get(), false, deadline_)) return {0, e};
      int n = ::recv(s_->get(), reinterpret_cast<char*>(buffer.data()), chunk(buffer.size()), 0);
      if (n >= 0) return {static_cast<std::size_t>(n), Error::none()};
      int code = WSAGetLastError();
      // A datagram longer than the buffer: its first bytes arrived and
      // decide, as a cut read does elsewhere.
      if (code == WSAEMSGSIZE) return {buffer.size(), Error::none()};
      if (code != WSAEWOULDBLOCK) return {0, socketError("recv", code)};
    }
  }

 private:
  std::unique_ptr<UniqueSocket> s_;
  TimePoint deadline_ = TimePoint::min();
};

Result<std::unique_ptr<UniqueSocket>> connectOne(int type, int protocol, const IPv4Address& address,
                                                 std::uint16_t port, TimePoint deadline) {
  auto s = std::make_unique<UniqueSocket>();
  if (Error e = s->open(type, protocol)) return {nullptr, e};
  sockaddr_in sa = toSockaddr(address, port);
  if (::connect(s->get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    return {std::move(s), Error::none()};
  }
  int code = WSAGetLastError();
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS)
    return {nullptr, socketError("connect", code)};
  if (Error e = waitReady(s->get(), true, deadline)) return {nullptr, e};
  int soError = 0;
  int length = sizeof soError;
  if (getsockopt(s->get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0) {
    soError = WSAGetLastError();
  }
  if (soError != 0) return {nullptr, socketError("connect", soError)};
  return {std::move(s), Error::none()};
}

}  // namespace

Result<std::vector<IPv4Address>> resolveIPv4(const std::string& host, TimePoint deadline) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return {{}, Error::make("no such host")};
  }
  std::wstring wide = win::widen(host);
  IPv4Address literal;
  {
    WinsockSession session;
    if (session.ok() && InetPtonW(AF_INET, wide.c_str(), literal.Bytes.data()) == 1) {
      return {{literal}, Error::none()};
    }
  }
  if (std::chrono::steady_clock::now() >= deadline) return {{}, Error::make("timeout")};

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread(lookUp, lookup, wide).detach();
  } catch (const std::system_error&) {
    return {{}, Error::make("cannot start the lookup")};
  }
  std::unique_lock<std::mutex> lock(lookup->Mutex);
  if (!lookup->Done.wait_until(lock, deadline, [&] { return lookup->Finished; })) {
    return {{}, Error::make("timeout")};
  }
  if (lookup->Addresses.empty()) return {{}, Error::make("no such host")};
  return {lookup->Addresses, Error::none()};
}

Result<std::unique_ptr<TCPConnection>> connectTCP(const std::string& host, std::uint16_t port,
                                                  TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  Error last = Error::make("no address");
  for (const IPv4Address& address : addresses.Value) {
    auto s = connectOne(SOCK_STREAM, IPPROTO_TCP, address, port, deadline);
    if (!s.Err) {
      return {std::make_unique<WindowsTCPConnection>(std::move(s.Value)), Error::none()};
    }
    last = s.Err;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return {nullptr, last};
}

Result<std::unique_ptr<UDPSocket>> connectUDP(const std::string& host, std::uint16_t port,
                                              TimePoint deadline) {
  auto addresses = resolveIPv4(host, deadline);
  if (addresses.Err) return {nullptr, addresses.Err};
  auto s = connectOne(SOCK_DGRAM, IPPROTO_UDP, addresses.Value.front(), port, deadline);
  if (s.Err) return {nullptr, s.Err};
  return {std::make_unique<WindowsUDPSocket>(std::move(s.Value)), Error::none()};
}

}  // namespace checker::platform
