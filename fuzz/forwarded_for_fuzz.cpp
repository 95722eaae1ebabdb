// X-Forwarded-For is written by whoever sends the request; the service walks
// it from the right while the entries are trusted proxies. The first bytes
// pick the trusted blocks, the next line is the peer, the rest the header.
// For any bytes the answer must be what the walk written here from the
// documented rule gives, with its own prefix matching over 16-byte
// addresses.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client_address.h"

namespace {

struct Address {
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};  // IPv4 in the first 4
};

struct Block {
  Address Base;
  int Bits = 0;
};

// An address of either family; IPv4-mapped IPv6 (::ffff:a.b.c.d) is the
// IPv4 address, so a proxy listed by its IPv4 address matches a dual-stack
// peer.
std::optional<Address> addressOf(std::string_view text) {
  std::string copy(text);
  Address address;
  if (inet_pton(AF_INET, copy.c_str(), address.Bytes.data()) == 1) return address;
  if (inet_pton(AF_INET6, copy.c_str(), address.Bytes.data()) != 1) return std::nullopt;
  bool mapped = address.Bytes[10] == 0xff && address.Bytes[11] == 0xff &&
                std::all_of(address.Bytes.begin(), address.Bytes.begin() + 10,
                            [](std::uint8_t b) { return b == 0; });
  if (mapped) {
    std::copy(address.Bytes.begin() + 12, address.Bytes.end(), address.Bytes.begin());
    std::fill(address.Bytes.begin() + 4, address.Bytes.end(), 0);
  } else {
    address.V6 = true;
  }
  return address;
}

bool trusted(const std::vector<Block>& blocks, std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  auto address = addressOf(text);
  if (!address) return false;
  for (const Block& block : blocks) {
    if (block.Base.V6 != address->V6) continue;
    bool match = true;
    for (int bit = 0; bit < block.Bits && match; ++bit) {
      int mask = 0x80 >> (bit % 8);
      match = (address->Bytes[bit / 8] & mask) == (block.Base.Bytes[bit / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to three blocks: a family byte, 4 or 16 address bytes, a prefix byte.
  std::vector<std::string> items;
  std::vector<Block> blocks;
  std::size_t pos = 0;
  int count = size > 0 ? data[pos++] % 4 : 0;
  for (int i = 0; i < count; ++i) {
    if (pos >= size) return 0;
    bool v6 = data[pos++] & 1;
    std::size_t length = v6 ? 16 : 4;
    if (pos + length + 1 > size) return 0;
    char text[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, data + pos, text, sizeof text);
    pos += length;
    auto base = addressOf(text);
    if (!base) __builtin_trap();
    // A mapped IPv6 address is listed as IPv4: its prefix counts in 32 bits.
    int bits = data[pos++] % (base->V6 ? 129 : 33);
    blocks.push_back({*base, bits});
    items.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  auto proxies = reportsvc::TrustedProxies::parse(items);
  if (proxies.Err) __builtin_trap();

  std::string_view rest(reinterpret_cast<const char*>(data) + pos, size - pos);
  std::size_t newline = rest.find('\n');
  std::string_view peer = rest.substr(0, newline);
  std::string_view header = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
  if (peer.find('\0') != std::string_view::npos || header.find('\0') != std::string_view::npos)
    return 0;

  // The documented walk: an untrusted peer is the client; otherwise entries
  // from the right, each believed if it is an address, until one is not
  // trusted or one is not an address.
  std::string expected(peer);
  if (trusted(blocks, peer)) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= header.size(); ++i)
      if (i == header.size() || header[i] == ',') {
        entries.push_back(header.substr(start, i - start));
        start = i + 1;
      }
    if (header.empty()) entries.clear();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      std::string address = trimmed(*entry);
      if (!addressOf(address)) break;
      expected = address;
      if (!trusted(blocks, address)) break;
    }
  }
  if (reportsvc::clientAddress(peer, header, proxies.Value) != expected) __builtin_trap();
  return 0;
}
