// Reports in PostgreSQL, for several service instances behind a load
// balancer: every rule (uniqueness, atomic replacement) lives in the database,
// none in this process, so any instance may serve any call.
#include <poll.h>

#include <pqxx/pqxx>

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "storage.h"

namespace reportsvc {

namespace {

// A libpqxx connection serves one thread at a time, so calls borrow one from
// a small pool: threads of one instance query in parallel, and the bound keeps
// several instances well under the server's connection limit.
constexpr std::size_t kMaxConnections = 8;

// Any constant both instances agree on: it serialises schema creation when
// several instances start against a new database at once (CREATE TABLE IF NOT
// EXISTS alone races on the system catalogue).
constexpr std::int64_t kSchemaLock = 0x51756f7276656c31;

const char* const kSchema = R"(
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
)";

const char* const kColumns = "id, token, document, client_address, created_ms, updated_ms";

StoredReport readRow(const pqxx::row& row) {
  StoredReport report;
  report.ID = row[0].as<std::string>();
  report.Token = row[1].as<std::string>();
  report.Document = row[2].as<std::string>();
  report.ClientAddress = row[3].as<std::string>();
  report.CreatedMs = row[4].as<std::int64_t>();
  report.UpdatedMs = row[5].as<std::int64_t>();
  return report;
}

// An idle connection has nothing to read; something to read there (end of
// stream, or the server's notice that it is shutting down) means the server
// closed it, so it must not carry the next call.
bool idleAndAnswering(const pqxx::connection& connection) {
  pollfd p{connection.sock(), POLLIN, 0};
  return p.fd >= 0 && poll(&p, 1, 0) == 0;
}

class ConnectionPool {
 public:
  explicit ConnectionPool(std::string url) : url_(std::move(url)) {}

  struct Borrowed {
    std::unique_ptr<pqxx::connection> Connection;
    bool Reused = false;  // it served an earlier call, so it may be stale
  };

  // An idle connection, or a new one while fewer than the bound exist;
  // waits for one to come back otherwise. Throws what connecting throws.
  Borrowed acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      available_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxConnections; });
      if (idle_.empty()) break;
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      if (idleAndAnswering(*connection)) return {std::move(connection), true};
      --open_;
    }
    ++open_;
    lock.unlock();
    try {
      auto connection = std::make_unique<pqxx::connection>(url_);
      // Documents are UTF-8 whatever the database's default says.
      connection->set_client_encoding("UTF8");
      return {std::move(connection), false};
    } catch (...) {
      giveBack(nullptr);
      throw;
    }
  }

  // Returns a connection after a call; nullptr when it was broken or is
  // no longer trusted.
  void giveBack(std::unique_ptr<pqxx::connection> connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (connection)
        idle_.push_back(std::move(connection));
      else
        --open_;
    }
    available_.notify_one();
  }

  // After one connection broke the others likely did too (a server restart):
  // close the idle ones so the next calls connect afresh.
  void dropIdle() {
    std::vector<std::unique_ptr<pqxx::connection>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(idle_);
      open_ -= dropped.size();
    }
    available_.notify_all();
  }

 private:
  const std::string url_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::size_t open_ = 0;  // idle plus borrowed
};

// Gives the connection back to the pool on every way out of a call.
class Lease {
 public:
  explicit Lease(ConnectionPool& pool) : pool_(pool) {}
  ~Lease() {
    if (held_) pool_.giveBack(std::move(borrowed_.Connection));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  pqxx::connection& open() {
    borrowed_ = pool_.acquire();
    held_ = true;
    return *borrowed_.Connection;
  }
  bool reused() const { return borrowed_.Reused; }
  void discard() { borrowed_.Connection.reset(); }
  bool usable() const { return borrowed_.Connection && borrowed_.Connection->is_open(); }

 private:
  ConnectionPool& pool_;
  ConnectionPool::Borrowed borrowed_;
  bool held_ = false;  // a place in the pool is ours, with or without a connection
};

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(std::string url) : pool_(std::move(url)) {}

  // Refuses a database whose encoding cannot hold every UTF-8 text: there
  // only some reports would fail to store, depending on their characters.
  Error makeSchema() {
    auto encoding = transact<std::string>("reading the database encoding", [](pqxx::work& tx) {
      return tx.exec1("SELECT current_setting('server_encoding')")[0].as<std::string>();
    });
    if (encoding.Err) return encoding.Err;
    if (encoding.Value != "UTF8" && encoding.Value != "SQL_ASCII")
      return Error::make("PostgreSQL storage: the database's encoding is " + encoding.Value +
                         "; reports need a UTF8 database (createdb --encoding=UTF8 "
                         "--template=template0)");
    return transact<bool>("making the schema",
                          [](pqxx::work& tx) {
                            tx.exec("SET LOCAL client_min_messages = warning");
                            tx.exec_params("SELECT pg_advisory_xact_lock($1)", kSchemaLock);
                            tx.exec(kSchema);
                            return true;
                          })
        .Err;
  }

  Result<CreateOutcome> create(const NewReport& report) override {
    return transact<CreateOutcome>("storing a new report", [&](pqxx::work& tx) {
      // A clash on any unique column writes nothing and is no error.
      auto result = tx.exec_params(
          "INSERT INTO reports (id, token, key_hash, document, client_address, created_ms, "
          "updated_ms) VALUES ($1, $2, $3, $4, $5, $6, $6) ON CONFLICT DO NOTHING",
          report.ID, report.Token, report.KeyHash, report.Document, report.ClientAddress,
          report.CreatedMs);
      return result.affected_rows() == 1 ? CreateOutcome::Created : CreateOutcome::Duplicate;
    });
  }

  Result<bool> update(std::string_view keyHash, std::string_view document,
                      std::int64_t nowMs) override {
    return transact<bool>("replacing a report", [&](pqxx::work& tx) {
      auto result =
          tx.exec_params("UPDATE reports SET document = $2, updated_ms = $3 WHERE key_hash = $1",
                         std::string(keyHash), std::string(document), nowMs);
      return result.affected_rows() == 1;
    });
  }

  Result<std::optional<StoredReport>> findByToken(std::string_view token) override {
    return findOne("token", token);
  }

  Result<std::optional<StoredReport>> findByID(std::string_view id) override {
    return findOne("id", id);
  }

  Result<std::vector<StoredReport>> latest(std::size_t limit) override {
    auto bounded = static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    return transact<std::vector<StoredReport>>("listing the latest reports", [&](pqxx::work& tx) {
      auto result = tx.exec_params(std::string("SELECT ") + kColumns +
                                       " FROM reports ORDER BY created_ms DESC, "
                                       "id DESC LIMIT $1",
                                   bounded);
      std::vector<StoredReport> reports;
      reports.reserve(result.size());
      for (const auto& row : result) reports.push_back(readRow(row));
      return reports;
    });
  }

  Result<std::int64_t> deleteCreatedBefore(std::int64_t cutoffMs) override {
    return transact<std::int64_t>("deleting old reports", [&](pqxx::work& tx) {
      auto result = tx.exec_params("DELETE FROM reports WHERE created_ms < $1", cutoffMs);
      return static_cast<std::int64_t>(result.affected_rows());
    });
  }

  Error ping() override {
    return transact<bool>("reaching the database",
                          [](pqxx::work& tx) {
                            tx.exec("SELECT 1");
                            return true;
                          })
        .Err;
  }

 private:
  Result<std::optional<StoredReport>> findOne(const char* column, std::string_view value) {
    return transact<std::optional<StoredReport>>(
        "reading a report", [&](pqxx::work& tx) -> std::optional<StoredReport> {
          auto result = tx.exec_params(
              std::string("SELECT ") + kColumns + " FROM reports WHERE " + column + " = $1",
              std::string(value));
          if (result.empty()) return std::nullopt;
          return readRow(result[0]);
        });
  }

  // Runs work in one transaction on a borrowed connection and turns every
  // exception into an Error.
  template <class T, class Work>
  Result<T> transact(const char* what, Work work) {
    for (int attempt = 0;; ++attempt) {
      Lease lease(pool_);
      try {
        pqxx::work tx(lease.open());
        T value = work(tx);
        tx.commit();
        return {std::move(value), Error::none()};
      } catch (const pqxx::in_doubt_error& e) {
        lease.discard();
        return failed<T>(what, std::string("the commit's outcome is unknown: ") + e.what());
      } catch (const pqxx::broken_connection& e) {
        // A broken connection committed nothing, so a call that met a stale
        // pooled connection (the server restarted since) may go again.
        bool stale = lease.reused();
        lease.discard();
        pool_.dropIdle();
        if (stale && attempt == 0) continue;
        return failed<T>(what, e.what());
      } catch (const std::exception& e) {
        if (!lease.usable()) lease.discard();
        return failed<T>(what, e.what());
      }
    }
  }

  template <class T>
  static Result<T> failed(const char* what, const std::string& detail) {
    // One line for the log: the server's messages span several.
    std::string text = std::string("PostgreSQL storage: ") + what + ": ";
    bool space = true;
    for (char c : detail) {
      bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (blank && !space) text += ' ';
      if (!blank) text += c;
      space = blank;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return {T{}, Error::make(std::move(text))};
  }

  ConnectionPool pool_;
};

}  // namespace

Result<std::unique_ptr<Storage>> openPostgresStorage(const std::string& url) {
  auto storage = std::make_unique<PostgresStorage>(url);
  if (Error err = storage->makeSchema()) return {nullptr, err};
  return {std::move(storage), Error::none()};
}

}  // namespace reportsvc
