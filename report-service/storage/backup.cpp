/*
 * Makes a copy of a live SQLite database through SQLite's online backup API, with both connections
 * closed on every return path and each failure handed back as an Internal error.
 */
#include "storage/backup.h"

#include <sqlite3.h>

#include <memory>

namespace reportsvc {
namespace {

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

checker::Result<Connection> openConnection(const std::string& path, int flags) {
  checker::Result<Connection> result;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before rc is checked: SQLite usually hands back a handle even when the open fails, and
  // it must still be closed. The handle also supplies the error text below; it is null only when
  // none could be allocated.
  result.Value.reset(raw);
  if (rc != SQLITE_OK)
    result.Err =
        checker::Error::make(checker::ErrorKind::Internal,
                             path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return result;
}

}  // namespace

checker::Error backupSQLite(const std::string& sourcePath, const std::string& destinationPath) {
  auto source = openConnection(sourcePath, SQLITE_OPEN_READONLY);
  if (source.Err) return source.Err;
  // Opened second, so a source that cannot be opened returns before a destination file is created.
  auto destination = openConnection(destinationPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (destination.Err) return destination.Err;
  sqlite3_busy_timeout(source.Value.get(), 5000);
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.Value.get(), "main", source.Value.get(), "main");
  if (!backup)
    return checker::Error::make(checker::ErrorKind::Internal,
                                "backup: " + std::string(sqlite3_errmsg(destination.Value.get())));
  // All pages in one step: the copy is one read transaction, so it is the
  // database at one moment, whatever the service writes meanwhile.
  int rc;
  // BUSY and LOCKED are passing states, retried after 50 ms; DONE or any other code ends the loop.
  do {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    return checker::Error::make(checker::ErrorKind::Internal,
                                "backup: " + std::string(sqlite3_errstr(rc)));
  return checker::Error::none();
}

}  // namespace reportsvc
