/*
 * Reads a comma-separated list into address blocks and tests addresses against that list or
 * against a fixed table of player-side ranges. Tested addresses and list entries go through
 * unmapped first, so an IPv4-mapped IPv6 address meets IPv4 blocks; inBlock then refuses to
 * compare across families. The table is parsed on first use and shared by the three range tests.
 */
#include "diagnosis/address_blocks.h"

#include <array>
#include <charconv>
#include <iterator>
#include <string_view>

namespace reportsvc {
namespace {

using checker::IPAddress;

// ::ffff:a.b.c.d is the IPv4 address a.b.c.d seen through a dual stack.
IPAddress unmapped(const IPAddress& address) {
  if (!address.V6) return address;
  for (int i = 0; i < 10; ++i)
    if (address.Bytes[i] != 0) return address;
  if (address.Bytes[10] != 0xff || address.Bytes[11] != 0xff) return address;
  // Only the bytes are filled in: this relies on a default IPAddress being IPv4, since inBlock
  // compares V6 first.
  IPAddress v4;
  for (int i = 0; i < 4; ++i) v4.Bytes[i] = address.Bytes[12 + i];
  return v4;
}

bool inBlock(const IPAddress& network, int bits, const IPAddress& address) {
  if (network.V6 != address.V6) return false;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((network.Bytes[i] & mask) != (address.Bytes[i] & mask)) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct Range {
  const char* Network;
  int Bits;
};

constexpr Range kPlayerSide[] = {
    {"10.0.0.0", 8},     {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"100.64.0.0", 10},
    {"169.254.0.0", 16}, {"fc00::", 7},      {"fe80::", 10},
};
// The shared address space (CGNAT) among them.
constexpr std::size_t kSharedRange = 3;
// Stops the build if a reordered table leaves kSharedRange on another row, which would spoil the
// two tests that use it.
static_assert(std::string_view(kPlayerSide[kSharedRange].Network) == "100.64.0.0");

struct ParsedRange {
  IPAddress Network;
  int Bits = 0;
};

// The ranges read once: every hop of every route is placed against them.
const std::array<ParsedRange, std::size(kPlayerSide)>& playerSideRanges() {
  static const auto blocks = [] {
    std::array<ParsedRange, std::size(kPlayerSide)> read{};
    // Dereferenced without a test, so each Network in the table must be a valid address.
    for (std::size_t i = 0; i < read.size(); ++i)
      read[i] = {*checker::parseIPAddress(kPlayerSide[i].Network), kPlayerSide[i].Bits};
    return read;
  }();
  return blocks;
}

}  // namespace

checker::Result<AddressBlocks> AddressBlocks::parse(std::string_view list) {
  checker::Result<AddressBlocks> result;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trimSpaces(list.substr(0, comma));
    if (!item.empty()) {
      const std::size_t slash = item.find('/');
      auto address = checker::parseIPAddress(item.substr(0, slash));
      if (!address) {
        // Drops the blocks read so far, so a failed parse gives no partial list.
        result.Value = {};
        result.Err =
            checker::Error::make(checker::ErrorKind::BadInput,
                                 "not an address or CIDR block: \"" + std::string(item) + "\"");
        return result;
      }
      const IPAddress network = unmapped(*address);
      const int maxBits = network.V6 ? 128 : 32;
      // Without a slash the full length stays, so the item stands for a single address.
      int bits = maxBits;
      if (slash != std::string_view::npos) {
        const std::string_view digits = item.substr(slash + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // The end must reach the last character, so "24x" is refused, as is 33 for IPv4.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            bits < 0 || bits > maxBits) {
          result.Value = {};
          result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                            "bad prefix length in \"" + std::string(item) + "\"");
          return result;
        }
      }
      result.Value.blocks_.push_back({network, bits});
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return result;
}

bool AddressBlocks::contains(const IPAddress& address) const {
  const IPAddress plain = unmapped(address);
  for (const Block& block : blocks_)
    if (inBlock(block.Network, block.Bits, plain)) return true;
  return false;
}

bool isPlayerSideAddress(const IPAddress& address) {
  const IPAddress plain = unmapped(address);
  for (const ParsedRange& range : playerSideRanges())
    if (inBlock(range.Network, range.Bits, plain)) return true;
  return false;
}

bool isPrivateAddress(const IPAddress& address) {
  const IPAddress plain = unmapped(address);
  const auto& ranges = playerSideRanges();
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (i != kSharedRange && inBlock(ranges[i].Network, ranges[i].Bits, plain)) return true;
  return false;
}

bool isSharedAddressSpace(const IPAddress& address) {
  const ParsedRange& shared = playerSideRanges()[kSharedRange];
  return inBlock(shared.Network, shared.Bits, unmapped(address));
}

}  // namespace reportsvc
