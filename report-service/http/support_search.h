// The filters of the support list as they come in a query string
// (/support and /support/api/reports share them), read into a storage
// search. Everything typed is checked here, so the storage gets an
// address, a network, a host and numbers, never free text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/storage.h"

namespace reportsvc {

inline constexpr std::int64_t kSupportPageSize = 50;
// Reports in one export of the list at most.
inline constexpr std::int64_t kExportRows = 10000;

struct SupportSearch {
  // As typed, to fill the form again.
  std::string ID, Address, Network, Target, From, To;
  bool FailingOnly = false;
  bool LagOnly = false;   // some target's quality verdict says the game lags (lagKind)
  std::int64_t Page = 1;  // from 1
  ReportSearch Search;    // Limit is one more than a page, to know if another follows
  bool Filtered = false;  // a filter besides the ID is set
  std::string Error;      // why a filter was refused (Russian); empty when all are good
};

// value(name) gives the decoded query parameter, empty when absent.
// Parameters: id, address (an IP address), network (an address or block;
// its network by networkOf), target (host or host:port, [v6]:port), from
// and to ("2026-03-14", "2026-03-14T09:20", UTC; a bare date as "to" takes
// the whole day), failing ("1" or "on"), lag ("1" or "on": a target, the
// searched one when target is given, whose quality verdict is lag), page.
SupportSearch readSupportSearch(const std::function<std::string(std::string_view)>& value);

// The query string of the same filters on another page ("address=...&page=2").
std::string supportSearchQuery(const SupportSearch& search, std::int64_t page);

}  // namespace reportsvc
