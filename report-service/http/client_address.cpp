#include "http/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

namespace reportsvc {
namespace {

// IPv4 as 4 bytes, IPv6 as 16; IPv4-mapped IPv6 folds to IPv4 so a proxy
// listed as 192.0.2.1 matches a dual-stack peer ::ffff:192.0.2.1.
std::optional<std::vector<unsigned char>> addressBytes(std::string_view text) {
  std::string copy(text);
  unsigned char buffer[16];
  if (inet_pton(AF_INET, copy.c_str(), buffer) == 1)
    return std::vector<unsigned char>(buffer, buffer + 4);
  if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, buffer))
      return std::vector<unsigned char>(buffer + 12, buffer + 16);
    return std::vector<unsigned char>(buffer, buffer + 16);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

checker::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& items) {
  checker::Result<TrustedProxies> result;
  for (const std::string& item : items) {
    std::string_view text = item;
    std::size_t slash = text.find('/');
    auto bytes = addressBytes(text.substr(0, slash));
    if (!bytes) {
      result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                        "not an address or CIDR block: \"" + item + "\"");
      return result;
    }
    int maxBits = static_cast<int>(bytes->size() * 8);
    int bits = maxBits;
    if (slash != std::string_view::npos) {
      std::string_view digits = text.substr(slash + 1);
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          bits < 0 || bits > maxBits) {
        result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                          "bad prefix length in \"" + item + "\"");
        return result;
      }
    }
    result.Value.blocks_.push_back({std::move(*bytes), bits});
  }
  return result;
}

bool TrustedProxies::contains(std::string_view address) const {
  auto bytes = addressBytes(trim(address));
  if (!bytes) return false;
  for (const Block& block : blocks_) {
    if (block.Bytes.size() != bytes->size()) continue;
    int bits = block.PrefixBits;
    bool match = true;
    for (std::size_t i = 0; bits > 0 && match; ++i, bits -= 8) {
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      match = (block.Bytes[i] & mask) == ((*bytes)[i] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const TrustedProxies& trusted) {
  if (!trusted.contains(peer)) return std::string(peer);
  std::string believed(peer);
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    std::size_t comma = rest.rfind(',');
    std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (!addressBytes(entry)) break;
    believed = std::string(entry);
    if (!trusted.contains(entry)) break;
  }
  return believed;
}

}  // namespace reportsvc
