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
    {2,
     "who counts in incidents: checks that ran, the hops of each route, the network a report came "
     "from",
     "ALTER TABLE target_summaries ADD COLUMN icmp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN tcp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN udp_ran INTEGER NOT NULL DEFAULT 1;"
     "ALTER TABLE target_summaries ADD COLUMN route_hops TEXT NOT NULL DEFAULT '';"
     // Rows written before: the checker runs the port checks only after an
     // answered ICMP, and the player was the address the report claimed.
     "UPDATE target_summaries SET tcp_ran = 0 WHERE icmp_ok = 0 AND tcp_ok = 0;"
     "UPDATE target_summaries SET udp_ran = 0 WHERE icmp_ok = 0 AND udp_ok = 0;"
     "UPDATE target_summaries SET player = (SELECT client_address FROM reports"
     " WHERE reports.id = target_summaries.report_id)"
     " WHERE EXISTS (SELECT 1 FROM reports WHERE reports.id = target_summaries.report_id);"
     "CREATE INDEX target_summaries_target ON target_summaries(host, port, created_ms);"
     "ALTER TABLE reports ADD COLUMN client_network TEXT NOT NULL DEFAULT '';"
     "UPDATE reports SET client_network = substr(client_address, 1, instr(client_address, '.') +"
     " instr(substr(client_address, instr(client_address, '.') + 1), '.') - 1) || '.0.0/16'"
     " WHERE instr(client_address, '.') > 0 AND instr(client_address, ':') = 0;"
     "CREATE INDEX reports_client_address ON reports(client_address, created_ms);"
     "CREATE INDEX reports_client_network ON reports(client_network, created_ms);",
     R"(
ALTER TABLE target_summaries ADD COLUMN icmp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN tcp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN udp_ran BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE target_summaries ADD COLUMN route_hops TEXT NOT NULL DEFAULT '';
UPDATE target_summaries SET tcp_ran = FALSE WHERE NOT icmp_ok AND NOT tcp_ok;
UPDATE target_summaries SET udp_ran = FALSE WHERE NOT icmp_ok AND NOT udp_ok;
UPDATE target_summaries SET player = reports.client_address FROM reports
  WHERE reports.id = target_summaries.report_id;
CREATE INDEX target_summaries_target ON target_summaries (host, port, created_ms);
ALTER TABLE reports ADD COLUMN client_network TEXT NOT NULL DEFAULT '';
UPDATE reports SET client_network =
  split_part(client_address, '.', 1) || '.' || split_part(client_address, '.', 2) || '.0.0/16'
  WHERE position('.' in client_address) > 0 AND position(':' in client_address) = 0;
CREATE INDEX reports_client_address ON reports (client_address, created_ms);
CREATE INDEX reports_client_network ON reports (client_network, created_ms);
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
