/*
 * Starts Winsock once per process, opens non-blocking IPv4 sockets and waits on them. Since such a
 * socket returns at once instead of blocking, waitReady supplies the waiting, bounded by a
 * deadline. Failures come back as Error values carrying the Winsock code.
 */
#include "platform/windows/winsock.h"

#include <algorithm>
#include <chrono>

namespace checker::platform::win {

bool ensureWinsock() {
  // Taken once, thread-safely, and never given back (no WSACleanup): the
  // process's end releases it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error UniqueSocket::open(int type, int protocol) {
  reset();
  if (!ensureWinsock()) return Error::make("Winsock not available");
  s_ = WSASocketW(AF_INET, type, protocol, nullptr, 0,
                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s_ == INVALID_SOCKET) return socketError("socket", WSAGetLastError());
  u_long nonBlocking = 1;
  if (ioctlsocket(s_, FIONBIO, &nonBlocking) != 0) {
    // The code is read before reset(), since closesocket may overwrite the last error.
    Error e = socketError("socket", WSAGetLastError());
    reset();
    return e;
  }
  return Error::none();
}

Error socketError(const char* what, int code) {
  return Error::make(std::string(what) + " failed (Winsock error " + std::to_string(code) + ")");
}

Error waitReady(SOCKET s, bool forWrite, TimePoint deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (deadline == TimePoint::min() || left <= Duration::zero()) return Error::make("timeout");
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // One select waits an hour at most; with more time left it returns 0 and the loop goes round
    // again. 2.5 s left becomes 2 s and 500000 us.
    us = std::min<long long>(us, 1000000LL * 3600);
    timeval tv;
    tv.tv_sec = static_cast<long>(us / 1000000);
    tv.tv_usec = static_cast<long>(us % 1000000);
    // select rewrites its sets, so they are rebuilt on each round.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    // A failed connect shows in the exception set on Windows.
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return socketError("select", WSAGetLastError());
    if (n > 0) return Error::none();
  }
}

}  // namespace checker::platform::win
