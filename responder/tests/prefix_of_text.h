// Source addresses and prefixes from their text, for the tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "source_prefix.h"

namespace responder::testing {

// Parses the text as IPv4 first and as IPv6 only if that fails; the port stays zero, and prefix()
// feeds the result to prefixOf.
inline sockaddr_storage address(const char* text) {
  sockaddr_storage storage{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return storage;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  // Text of neither family, a host name say, fails the test without stopping it.
  EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  return storage;
}

inline SourcePrefix prefix(const char* text) {
  return prefixOf(address(text));
}

}  // namespace responder::testing
