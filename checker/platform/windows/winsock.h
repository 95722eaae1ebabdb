// Winsock helpers shared by the Windows socket backends. Internal to
// checker/platform/windows.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "base/error.h"
#include "platform/clock.h"

namespace checker::platform::win {

// Winsock for the rest of the process. The first call takes the process's
// one session (WSAStartup, done by startProcess before any other thread
// exists); no call ever gives it back, and later calls touch no count at all,
// so every Winsock user calls this as its guard, from any thread, without
// ever being the one whose cleanup would end Winsock for the others. False
// when Winsock could not be started.
bool ensureWinsock();

// Owns one socket.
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
  SOCKET s_ = INVALID_SOCKET;
};

// The error of the last Winsock call, as text.
Error socketError(const char* what, int code);

// Waits until s is readable (or writable) or deadline passes. A deadline
// never set (TimePoint::min()) fails at once.
Error waitReady(SOCKET s, bool forWrite, TimePoint deadline);

}  // namespace checker::platform::win
