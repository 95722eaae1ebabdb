#include "storage/schema.h"

#include <string>

namespace reportsvc {
namespace {

const Migration kMigrations[] = {
    {1, "reports and their target summaries",
     "CREATE TABLE IF NOT EXISTS reports ("
     " id TEXT PRIMARY KEY,"
     " key_hash TEXT NOT NULL UNIQUE,"
     " token TEXT NOT NULL UNIQUE,"
     " document TEXT NOT NULL,"
     " client_address TEXT NOT NULL,"
     " created_ms INTEGER NOT NULL,"
     " updated_ms INTEGER NOT NULL);"
     "CREATE INDEX IF NOT EXISTS reports_created ON reports(created_ms);"
     "CREATE TABLE IF NOT EXISTS target_summaries ("
     " report_id TEXT NOT NULL,"
     " position INTEGER NOT NULL,"
     " created_ms INTEGER NOT NULL,"
     " host TEXT NOT NULL,"
     " port INTEGER NOT NULL,"
     " player TEXT NOT NULL,"
     " icmp_ok INTEGER NOT NULL,"
     " tcp_ok INTEGER NOT NULL,"
     " udp_ok INTEGER NOT NULL,"
     " end_ip TEXT NOT NULL,"
     " end_host TEXT NOT NULL,"
     " PRIMARY KEY (report_id, position));"
     "CREATE INDEX IF NOT EXISTS target_summaries_created ON target_summaries(created_ms);",
     R"(
CREATE TABLE IF NOT EXISTS reports (
  id             TEXT   PRIMARY KEY,
  token          TEXT   NOT NULL UNIQUE,
  key_hash       TEXT   NOT NULL UNIQUE,
  document       TEXT   NOT NULL,
  client_address TEXT   NOT NULL,
  created_ms     BIGINT NOT NULL,
  updated_ms     BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_created_ms ON reports (created_ms);
CREATE TABLE IF NOT EXISTS target_summaries (
  report_id  TEXT    NOT NULL,
  position   INTEGER NOT NULL,
  created_ms BIGINT  NOT NULL,
  host       TEXT    NOT NULL,
  port       BIGINT  NOT NULL,
  player     TEXT    NOT NULL,
  icmp_ok    BOOLEAN NOT NULL,
  tcp_ok     BOOLEAN NOT NULL,
  udp_ok     BOOLEAN NOT NULL,
  end_ip     TEXT    NOT NULL,
  end_host   TEXT    NOT NULL,
  PRIMARY KEY (report_id, position)
);
CREATE INDEX IF NOT EXISTS target_summaries_created_ms ON target_summaries (created_ms);
)"},
};

}  // namespace

std::span<const Migration> schemaMigrations() {
  return kMigrations;
}

checker::Result<std::vector<Migration>> migrationsToRun(int applied,
                                                        std::span<const Migration> known) {
  checker::Result<std::vector<Migration>> result;
  const int newest = known.empty() ? 0 : known.back().Version;
  if (applied > newest) {
    result.Err = checker::Error::make("the database has schema version " + std::to_string(applied) +
                                      " but this service knows " + std::to_string(newest) +
                                      " at most: it was migrated by a newer service");
    return result;
  }
  for (const Migration& migration : known)
    if (migration.Version > applied) result.Value.push_back(migration);
  return result;
}

}  // namespace reportsvc
