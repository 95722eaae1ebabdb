// TEMPORARY placeholder until the PostgreSQL backend is merged: that file
// replaces this one whole.
#include "storage.h"

namespace reportsvc {

Result<std::unique_ptr<Storage>> openPostgresStorage(const std::string&) {
  Result<std::unique_ptr<Storage>> result;
  result.Err = Error::make("PostgreSQL support not built yet");
  return result;
}

}  // namespace reportsvc
