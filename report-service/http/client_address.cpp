/*
 * Decides which address a request is attributed to. TrustedProxies::parse turns the configured
 * items into one set of blocks, or into an error for the first item it refuses; clientAddress then
 * asks contains about the peer first and about forwarded entries after it.
 */
#include "http/client_address.h"

#include "base/ip_address.h"

namespace reportsvc {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

checker::Result<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& items) {
  checker::Result<TrustedProxies> result;
  std::string list;
  for (const std::string& item : items) {
    // The list is split at commas; an item holding one is no block.
    if (item.find(',') != std::string::npos || item.find_first_not_of(" \t") == std::string::npos) {
      result.Err = checker::Error::make(checker::ErrorKind::BadInput,
                                        "not an address or CIDR block: \"" + item + "\"");
      return result;
    }
    list += item + ",";
  }
  auto blocks = AddressBlocks::parse(list);
  if (blocks.Err) {
    result.Err = blocks.Err;
    return result;
  }
  result.Value.blocks_ = std::move(blocks.Value);
  return result;
}

bool TrustedProxies::contains(std::string_view address) const {
  auto parsed = checker::parseIPAddress(trim(address));
  // Text that does not parse as an address belongs to no block, so it counts as untrusted.
  return parsed && blocks_.contains(*parsed);
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const TrustedProxies& trusted) {
  // Any client can send the header, so it is ignored unless the peer itself is trusted.
  if (!trusted.contains(peer)) return std::string(peer);
  std::string believed(peer);
  std::string_view rest = forwardedFor;
  while (!rest.empty()) {
    std::size_t comma = rest.rfind(',');
    std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (!checker::parseIPAddress(entry)) break;
    believed = std::string(entry);
    if (!trusted.contains(entry)) break;
  }
  return believed;
}

}  // namespace reportsvc
