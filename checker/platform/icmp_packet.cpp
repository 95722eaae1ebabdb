/*
 * Cuts a received packet down to its ICMP message and copies what fits into the caller's buffer.
 */
#include <algorithm>

#include "platform/socket_backend.h"

namespace checker::platform::backend {

std::size_t copyICMPMessage(std::span<const std::uint8_t> packet, bool hasIPHeader,
                            std::span<std::uint8_t> buffer) {
  std::size_t skip = 0;
  if (hasIPHeader && !packet.empty()) {
    // The low four bits count 32-bit words: 0x45 skips 20 bytes. The cap keeps packet.size() -
    // skip from wrapping.
    skip = std::min(static_cast<std::size_t>(packet[0] & 0x0F) * 4, packet.size());
  }
  std::size_t count = std::min(packet.size() - skip, buffer.size());
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(skip), count, buffer.begin());
  return count;
}

}  // namespace checker::platform::backend
