// The admin's backup: a consistent copy of the SQLite database taken while
// the service keeps writing (SQLite's online backup).
#pragma once

#include <string>

#include "base/error.h"

namespace reportsvc {

// Copies the database at sourcePath to destinationPath (made or replaced).
checker::Error backupSQLite(const std::string& sourcePath, const std::string& destinationPath);

}  // namespace reportsvc
