/*
 * Runs SQLite reads through leased connections, each carrying the same list of prepared
 * statements. A pool starts in one of two ways: with read-only connections of its own on a file,
 * or with the writer's connection borrowed under the writer's mutex. Leasing takes a connection
 * off the idle list, or locks that mutex, and the lease's destructor undoes it. A lease keeps raw
 * pointers into the pool, so the pool must outlive its leases.
 */
#include "storage/sqlite_read_pool.h"

#include <algorithm>

namespace reportsvc::sqlite {
namespace {

using checker::Error;
using checker::ErrorKind;
using checker::Result;

// sqlite3_errmsg describes the latest call on the connection, so call this before anything else
// touches db.
Error failure(sqlite3* db, const std::string& what) {
  return Error::make(ErrorKind::Internal, "sqlite reader " + what + ": " + sqlite3_errmsg(db));
}

Error prepareAll(ReadConnection& connection, std::span<const std::string> statements) {
  for (const std::string& sql : statements) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(connection.Db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr) != SQLITE_OK)
      return failure(connection.Db, "prepare");
    // Appending in list order makes a statement's index here equal its index in statements, which
    // Lease::statement relies on.
    connection.Statements.emplace_back(statement);
  }
  return Error::none();
}

// A reader on a database in any other journal mode would take locks that
// block the writer: the file must be in WAL mode, as the writer left it.
Error expectWAL(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK)
    return failure(db, "journal mode");
  // Owns the statement from here on, so each return below finalizes it; mode points into it and is
  // read before that.
  Statement statement(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return failure(db, "journal mode");
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  if (mode == nullptr || std::string(mode) != "wal")
    return Error::make(ErrorKind::Internal, std::string("sqlite reader: the database is in ") +
                                               (mode ? mode : "no") + " journal mode, not WAL");
  return Error::none();
}

Result<std::unique_ptr<ReadConnection>> openReader(const std::string& path,
                                                   std::span<const std::string> statements) {
  Result<std::unique_ptr<ReadConnection>> result;
  auto connection = std::make_unique<ReadConnection>();
  // NOMUTEX drops SQLite's own locking on the connection, which holds only while one thread at a
  // time uses it, as a lease ensures.
  int rc = sqlite3_open_v2(path.c_str(), &connection->Db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open can still hand back a handle that must be closed, so it is owned before rc is
  // checked. Without a handle, the message comes from rc alone.
  connection->Owned.reset(connection->Db);
  if (rc != SQLITE_OK) {
    result.Err =
        Error::make(ErrorKind::Internal,
                    "sqlite reader open " + path + ": " +
                        (connection->Db ? sqlite3_errmsg(connection->Db) : sqlite3_errstr(rc)));
    return result;
  }
  sqlite3_busy_timeout(connection->Db, kBusyTimeoutMs);
  // Sorts of a large search stay in memory, as the writer's do.
  if (sqlite3_exec(connection->Db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    result.Err = failure(connection->Db, "setup");
    return result;
  }
  if ((result.Err = expectWAL(connection->Db))) return result;
  if ((result.Err = prepareAll(*connection, statements))) return result;
  result.Value = std::move(connection);
  return result;
}

}  // namespace

Result<std::unique_ptr<ReadPool>> ReadPool::open(const std::string& path, std::size_t connections,
                                                 std::span<const std::string> statements) {
  Result<std::unique_ptr<ReadPool>> result;
  auto pool = std::make_unique<ReadPool>();
  // Asking for 0 connections still opens one; with none, lease would wait forever.
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    auto reader = openReader(path, statements);
    if (reader.Err) {
      result.Err = reader.Err;
      return result;
    }
    pool->idle_.push_back(reader.Value.get());
    pool->all_.push_back(std::move(reader.Value));
  }
  result.Value = std::move(pool);
  return result;
}

Result<std::unique_ptr<ReadPool>> ReadPool::onWriter(sqlite3* writer, std::mutex& writerMutex,
                                                     std::span<const std::string> statements) {
  Result<std::unique_ptr<ReadPool>> result;
  auto pool = std::make_unique<ReadPool>();
  auto connection = std::make_unique<ReadConnection>();
  // Owned stays empty, so destroying the pool leaves the writer's connection open.
  connection->Db = writer;
  if ((result.Err = prepareAll(*connection, statements))) return result;
  pool->idle_.push_back(connection.get());
  pool->all_.push_back(std::move(connection));
  pool->writerMutex_ = &writerMutex;
  result.Value = std::move(pool);
  return result;
}

ReadPool::Lease ReadPool::lease() {
  // On the writer's connection every read waits for the writer's mutex,
  // which also keeps reads from running two at a time on it.
  if (writerMutex_ != nullptr)
    return Lease(nullptr, all_.front().get(), std::unique_lock(*writerMutex_));
  std::unique_lock lock(mutex_);
  // The predicate is checked again after each wakeup, since another thread may have taken the
  // returned connection first.
  returned_.wait(lock, [&] { return !idle_.empty(); });
  // Last in, first out: with A, B and C idle, C is leased first.
  ReadConnection* connection = idle_.back();
  idle_.pop_back();
  return Lease(this, connection, {});
}

void ReadPool::giveBack(ReadConnection* connection) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(connection);
  }
  returned_.notify_one();
}

ReadPool::Lease::~Lease() {
  // Statements should be reset before this runs, or the next lease gets a connection with a read
  // still open. On the writer's connection pool_ is null and writerLock_ unlocks the mutex
  // instead.
  if (pool_ != nullptr) pool_->giveBack(connection_);
}

}  // namespace reportsvc::sqlite
