// The SQL of the support search, shared by both storages: a fixed fragment
// per filter that is set, each value a numbered parameter, so nothing a
// searcher types becomes SQL.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "storage/storage.h"

namespace reportsvc {

struct SearchQuery {
  std::string SQL;  // parameters numbered from 1: "?1" (SQLite) or "$1" (PostgreSQL)
  std::vector<std::variant<std::string, std::int64_t>> Parameters;
};

// columns: the report columns to select. dollar: PostgreSQL's "$N" instead
// of SQLite's "?N".
SearchQuery searchQuery(const ReportSearch& search, const std::string& columns, bool dollar);

}  // namespace reportsvc
