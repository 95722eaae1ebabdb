// Picks the storage backend from the database URL.
#include "storage/storage.h"

#include "storage/schema.h"

namespace reportsvc {

Result<std::unique_ptr<Storage>> openStorage(std::string_view databaseURL,
                                             std::size_t connections) {
  return openStorageWith(databaseURL, schemaMigrations(), connections);
}

Result<std::unique_ptr<Storage>> openSQLiteStorage(const std::string& path) {
  // Passing migrations selects the overload from schema.h, which opens its default of 8 readers.
  return openSQLiteStorage(path, schemaMigrations());
}

Result<std::unique_ptr<Storage>> openPostgresStorage(const std::string& url,
                                                     std::size_t connections) {
  return openPostgresStorage(url, schemaMigrations(), connections);
}

Result<std::unique_ptr<Storage>> openStorageWith(std::string_view databaseURL,
                                                 std::span<const Migration> migrations,
                                                 std::size_t connections) {
  constexpr std::string_view kSQLite = "sqlite:";
  // substr stops at the end of a shorter URL, so a short one just fails to match.
  // "sqlite:data/r.db" gives the path "data/r.db", and "sqlite::memory:" gives ":memory:".
  if (databaseURL.substr(0, kSQLite.size()) == kSQLite) {
    std::string path(databaseURL.substr(kSQLite.size()));
    // SQLite takes an empty name as a temporary database deleted on close, so reports would be
    // lost without an error.
    if (path.empty()) {
      Result<std::unique_ptr<Storage>> result;
      result.Err = Error::make(ErrorKind::BadInput, "sqlite: needs a file path");
      return result;
    }
    return openSQLiteStorage(path, migrations, connections);
  }
  // 13 and 11 are the lengths of the two prefixes. Unlike the SQLite path, the URL is passed on
  // with its scheme.
  if (databaseURL.substr(0, 13) == "postgresql://" || databaseURL.substr(0, 11) == "postgres://")
    return openPostgresStorage(std::string(databaseURL), migrations, connections);
  Result<std::unique_ptr<Storage>> result;
  result.Err = Error::make(ErrorKind::BadInput,
                           "unknown database URL: expected sqlite:PATH or postgresql://...");
  return result;
}

}  // namespace reportsvc
