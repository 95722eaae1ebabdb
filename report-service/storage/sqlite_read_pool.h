// The embedded storage's reads: read-only connections of their own on the
// database file. In WAL mode a read on its own connection sees the last
// commit while the writer's connection runs the next transaction and its
// sync, so a page view never waits for a group of uploads, and reads run
// side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/sqlite_handles.h"

namespace reportsvc::sqlite {

// One connection that reads, with the pool's statements prepared on it.
struct ReadConnection {
  sqlite3* Db = nullptr;
  Connection Owned;                   // empty when Db is the writer's connection
  std::vector<Statement> Statements;  // in the order the pool was given them
};

class ReadPool {
 public:
  // A connection to read on, given back when the lease ends.
  class Lease {
   public:
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    sqlite3* db() const { return connection_->Db; }
    // The prepared statement at index in the pool's list.
    sqlite3_stmt* statement(std::size_t index) const {
      return connection_->Statements[index].get();
    }

   private:
    friend class ReadPool;
    Lease(ReadPool* pool, ReadConnection* connection, std::unique_lock<std::mutex> writerLock)
        : pool_(pool), connection_(connection), writerLock_(std::move(writerLock)) {}
    ReadPool* pool_;
    ReadConnection* connection_;
    std::unique_lock<std::mutex> writerLock_;  // held only when reading on the writer's connection
  };

  // Opens `connections` read-only connections on the database file at
  // path (in WAL mode already, its schema made), each with the statements
  // prepared.
  static checker::Result<std::unique_ptr<ReadPool>> open(const std::string& path,
                                                         std::size_t connections,
                                                         std::span<const std::string> statements);

  // Reads on the writer's own connection, under the writer's mutex: for a
  // database no other connection can open (one in memory).
  static checker::Result<std::unique_ptr<ReadPool>> onWriter(
      sqlite3* writer, std::mutex& writerMutex, std::span<const std::string> statements);

  // An idle connection; waits for one when every connection is reading.
  Lease lease();

 private:
  void giveBack(ReadConnection* connection);

  std::mutex mutex_;  // guards idle_
  std::condition_variable returned_;
  std::vector<ReadConnection*> idle_;
  std::vector<std::unique_ptr<ReadConnection>> all_;
  std::mutex* writerMutex_ = nullptr;  // set when reading on the writer's connection
};

}  // namespace reportsvc::sqlite
