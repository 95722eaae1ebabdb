// Every datagram that reaches the responder is also offered to
// ParseQualityRequest, and every 22 TCP bytes to ParseArrivalsRequest. Any
// bytes must be accepted exactly when they are the message read here from
// the format, and an accepted one must be what the builder makes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "formats/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = checker::protocol;
  const std::span<const std::uint8_t> bytes(data, size);
  const bool header = size >= 6 && std::memcmp(data, "QPRB", 4) == 0 && data[4] == 1;

  proto::QualityProbe probe;
  bool accepted = proto::ParseQualityRequest(bytes, probe);
  bool zeros = size == 62;
  for (std::size_t i = 34; zeros && i < size; ++i) zeros = data[i] == 0;
  const std::uint32_t sequence =
      size >= 26 ? (std::uint32_t{data[22]} << 24 | std::uint32_t{data[23]} << 16 |
                    std::uint32_t{data[24]} << 8 | data[25])
                 : 0;
  bool expected = header && data[5] == 3 && zeros && sequence < proto::kMaxQualityProbes;
  if (accepted != expected) __builtin_trap();
  if (accepted) {
    proto::QualityRequest again = proto::BuildQualityRequest(probe);
    if (std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }

  proto::SessionKey session{};
  accepted = proto::ParseArrivalsRequest(bytes, session);
  expected = header && size == 22 && data[5] == 5;
  if (accepted != expected) __builtin_trap();
  if (accepted) {
    proto::ArrivalsRequest again = proto::BuildArrivalsRequest(session);
    if (std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}
