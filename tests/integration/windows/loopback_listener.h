// A TCP listener on a free loopback port for the Windows tests' own servers.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <string>

#include "platform/windows/winsock.h"

namespace checker::test::win {

// close() ends a pending accept.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4) {
    checker::platform::win::ensureWinsock();
    socket_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sa asks for port 0, so the system picks a free one; getsockname then writes the
    // chosen port back into sa, where port_ gets it.
    bind(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int length = sizeof sa;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    // From here on the system completes connections by itself, so a client can connect before
    // accept() is called.
    listen(socket_, backlog);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  // The caller owns the returned socket and must close it.
  SOCKET accept() { return ::accept(socket_, nullptr, nullptr); }
  void close() {
    // Clearing socket_ makes a second close, such as the destructor's, do nothing.
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

}  // namespace checker::test::win
