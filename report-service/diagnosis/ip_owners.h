// Who owns an address: tables of address ranges and the autonomous system
// (AS number and name) each belongs to, read from CSV files of the form
//   ip_range_start,ip_range_end,autonomous_system_number,autonomous_system_organization
// (RFC 4180 quoting), IPv4 and IPv6 in one table, answered by binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"

namespace reportsvc {

struct IPOwner {
  std::int64_t ASN = 0;
  std::string Name;
  bool operator==(const IPOwner&) const = default;
};

// "AS12389 PJSC Rostelecom", or "AS12389" without a name.
std::string ownerText(const IPOwner& owner);

// One organisation: the same AS number, or the same organisation name
// (without case and surrounding spaces). An ISP often runs its access
// network and its backbone under different AS numbers of one name.
bool sameOrganisation(const IPOwner& a, const IPOwner& b);

// An IPv6 address as a number, for ordering.
struct IPKey128 {
  std::uint64_t High = 0;
  std::uint64_t Low = 0;
  auto operator<=>(const IPKey128&) const = default;
};

class IPOwnerTable {
 public:
  // What reading a table's text found. A malformed line is counted and
  // skipped; the rest of the table stays usable.
  struct Counts {
    std::size_t Ranges = 0;
    std::size_t Malformed = 0;
    std::size_t FirstMalformedLine = 0;  // 1-based; 0 when none
  };

  // Adds the ranges of one CSV text. Call build() once everything is added.
  Counts add(std::string_view csv);
  // Sorts the ranges and settles overlaps: where ranges overlap, the one
  // that starts later (the more specific, nested one) wins over the part it
  // covers, and the outer range goes on after it.
  void build();

  // The owner of the address; IPv4-mapped IPv6 addresses count as IPv4.
  std::optional<IPOwner> find(const checker::IPAddress& address) const;

  std::size_t ranges() const { return v4_.size() + v6_.size(); }
  // Bytes held by the table's arrays and names (for the logs and the bench).
  std::size_t memoryBytes() const;

 private:
  template <typename Key>
  struct Range {
    Key Start{};
    Key End{};
    std::uint32_t Owner = 0;  // index into owners_
  };
  template <typename Key>
  static void settle(std::vector<Range<Key>>& ranges);
  template <typename Key>
  std::optional<IPOwner> search(const std::vector<Range<Key>>& ranges, Key key) const;
  std::uint32_t ownerIndex(std::int64_t asn, std::string name);

  std::vector<Range<std::uint32_t>> v4_;
  std::vector<Range<IPKey128>> v6_;
  std::vector<IPOwner> owners_;
  // During add(): owners by number and name, so each is stored once.
  std::unordered_map<std::string, std::uint32_t> index_;
};

// Reads every file into one table. A file that cannot be read is an error
// (the caller keeps its last good table); malformed lines are not.
struct LoadedOwners {
  IPOwnerTable Table;
  std::size_t Malformed = 0;
  std::string Summary;  // one log line: files, ranges, malformed lines
};
checker::Result<LoadedOwners> loadIPOwnerFiles(const std::vector<std::string>& paths);

}  // namespace reportsvc
