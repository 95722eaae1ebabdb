/*
 * Turns an address literal into a socket address, trying IPv4 before IPv6, and asks getnameinfo
 * for the host name.
 */
#include "platform/reverse_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace checker::platform {

Result<std::string> reverseLookupName(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Both pointers view the same storage; the family set below tells getnameinfo which layout
  // holds.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return {{}, Error::make("not an IP address")};
  }
  char name[NI_MAXHOST];
  // Without NI_NAMEREQD, an address that has no name would succeed with its numeric text.
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, name, sizeof name,
                         nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return {{}, Error::make(::gai_strerror(rc))};
  return {std::string(name), Error::none()};
}

}  // namespace checker::platform
