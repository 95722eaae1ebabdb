// Owning handles for SQLite connections and statements, shared by the
// embedded storage's writer and its readers.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace reportsvc::sqlite {

// How long a connection waits for a lock another holds before it gives up
// with SQLITE_BUSY: the same for the writer and every reader.
constexpr int kBusyTimeoutMs = 5000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

// Leaves a cached statement ready for its next use on every way out; the
// reset also ends the read transaction a read statement holds.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* statement_;
};

}  // namespace reportsvc::sqlite
