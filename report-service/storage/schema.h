// The storage's tables, for both backends, as numbered migrations. A
// database records the migrations it has had in its schema_version table;
// at start the service runs the ones it lacks, in order, in one transaction.
//
// To change the schema, append a migration with the next number and the
// statements for each backend; never edit one that has shipped, since
// deployed databases have already run it. Migration 1 is the schema as first
// deployed (before schema_version existed), so its statements keep
// IF NOT EXISTS: on such a database they change nothing and only record it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/storage.h"

namespace reportsvc {

struct Migration {
  int Version = 0;          // ascending
  const char* What = "";    // one line for the log
  const char* SQLite = "";  // statements separated by ';'
  const char* PostgreSQL = "";
};

// Every migration this service knows, oldest first.
std::span<const Migration> schemaMigrations();

// The migrations a database that has had `applied` still needs, in order.
// An error when the database has had a migration this service does not know
// (a newer service migrated it): running on it could lose what it added.
checker::Result<std::vector<Migration>> migrationsToRun(int applied,
                                                        std::span<const Migration> known);

// openStorage with the given migrations in place of schemaMigrations(), for
// the tests of the migrations themselves.
checker::Result<std::unique_ptr<Storage>> openStorageWith(
    std::string_view databaseURL, std::span<const Migration> migrations,
    std::size_t connections = kDefaultStorageConnections);
checker::Result<std::unique_ptr<Storage>> openSQLiteStorage(
    const std::string& path, std::span<const Migration> migrations,
    std::size_t readers = kDefaultStorageConnections);
checker::Result<std::unique_ptr<Storage>> openPostgresStorage(
    const std::string& url, std::span<const Migration> migrations,
    std::size_t connections = kDefaultStorageConnections);

}  // namespace reportsvc
