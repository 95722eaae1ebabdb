// Descriptors for the Linux backends: ownership and deadline-bound waits.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/error.h"
#include "platform/clock.h"
#include "platform/time_left.h"

namespace checker::platform::posix {

// Owns one descriptor and closes it on every way out.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  FD(FD&& other) noexcept : fd_(other.release()) {}
  FD& operator=(FD&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~FD() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Waits until fd is ready for events or deadline passes (an error "timeout").
// Readiness includes an error or hang-up on fd: the next call reports it. A
// deadline never set (TimePoint::min()) fails at once, ready or not.
inline Error waitReady(int fd, short events, TimePoint deadline) {
  if (deadline == TimePoint::min()) return Error::make("timeout");
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millisecondsLeft(deadline));
    if (r > 0) return Error::none();
    if (r < 0 && errno != EINTR) return Error::make("poll failed");
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) return Error::make("timeout");
  }
}

}  // namespace checker::platform::posix
