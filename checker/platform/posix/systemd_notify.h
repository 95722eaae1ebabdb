// Readiness for systemd (Type=notify): one datagram of "KEY=VALUE" lines to
// the socket named in $NOTIFY_SOCKET, the protocol sd_notify(3) speaks.
// Header-only, for the two daemons; without the variable it does nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/fd.h"

namespace checker::platform::posix {

// Sends state ("READY=1", "RELOADING=1", "STOPPING=1"...); false when there
// is no manager to tell or the datagram did not go.
inline bool notifySystemd(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // An absolute path, or '@' for the abstract namespace.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  FD socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address),
                  size) == static_cast<ssize_t>(state.size());
}

}  // namespace checker::platform::posix
