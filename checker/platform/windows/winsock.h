// Winsock helpers shared by the Windows socket backends. Internal to
// checker/platform/windows.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "base/error.h"
#include "platform/clock.h"

namespace checker::platform::win {

// WSAStartup for the life of one object: the calls are counted by Winsock,
// so every user holds its own session and no global state is ours.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ok_) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Owns one socket (and the Winsock session it was made in).
class UniqueSocket {
 public:
  UniqueSocket() = default;
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() { reset(); }
  // Opens a non-blocking socket that child processes do not inherit.
  Error open(int type, int protocol);
  SOCKET get() const { return s_; }
  void reset() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  WinsockSession session_;
  SOCKET s_ = INVALID_SOCKET;
};

// The error of the last Winsock call, as text.
Error socketError(const char* what, int code);

// Waits until s is readable (or writable) or deadline passes. A deadline
// never set (TimePoint::min()) fails at once.
Error waitReady(SOCKET s, bool forWrite, TimePoint deadline);

}  // namespace checker::platform::win
