/*
 * Turns an IPv4 or IPv6 address given as text into a host name through the system's resolver. The
 * text is first parsed into a socket address, so a host name passed in is refused without any
 * lookup. The lookup blocks the calling thread and takes no deadline.
 */
#include "platform/reverse_lookup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/wide.h"
#include "platform/windows/winsock.h"

namespace checker::platform {

Result<std::string> reverseLookupName(const std::string& address) {
  if (!win::ensureWinsock()) return {{}, Error::make("Winsock not available")};
  std::wstring wide = win::widen(address);
  sockaddr_storage storage{};
  int length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Both pointers view the same zeroed storage; the form that parses sets the family and length.
  // "::1" fails as IPv4, then passes as IPv6.
  if (!wide.empty() && InetPtonW(AF_INET, wide.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (!wide.empty() && InetPtonW(AF_INET6, wide.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return {{}, Error::make("not an IP address")};
  }
  wchar_t name[NI_MAXHOST];
  // NI_NAMEREQD: an address without a name is a failure, never its numeric
  // form.
  int rc = GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, name, NI_MAXHOST,
                        nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    return {{}, Error::make("reverse lookup failed (" + std::to_string(WSAGetLastError()) + ")")};
  }
  std::string result = win::narrow(name);
  if (result.empty()) return {{}, Error::make("no name")};
  return {result, Error::none()};
}

}  // namespace checker::platform
