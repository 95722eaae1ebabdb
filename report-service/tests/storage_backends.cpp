/*
 * Supplies the storage tests with fresh SQLite and PostgreSQL stores behind one interface. Each
 * entry of the backend list holds a factory; running it builds a store whose constructor prepares
 * the database and records a failure in error() instead of throwing it, so callers check error()
 * before open() or execute(). PostgreSQL stores each get a database on one server shared through a
 * static slot, while each SQLite store has its own folder.
 */
#include "storage_backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sqlite3.h>

#include <filesystem>
#include <pqxx/pqxx>

#include "postgres_server.h"

namespace reportsvc::testing {

namespace {

std::unique_ptr<PostgresServer>& sharedServerSlot() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

// Stops the shared server after the last test, also when tests failed.
class SharedServerEnvironment : public ::testing::Environment {
 public:
  // Resetting an empty slot does nothing, so a run that never needed the server passes through
  // here too.
  void TearDown() override { sharedServerSlot().reset(); }
};

// The variable exists so that registration runs during static initialisation, before the tests
// start. GoogleTest owns and deletes the environment.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

class PostgresStore : public StoreUnderTest {
 public:
  PostgresStore() {
    PostgresServer& server = sharedPostgresServer();
    // A server that failed to start stays in the slot, so later stores meet it again instead of
    // constructing another.
    if (server.startError()) {
      error_ = server.startError();
      return;
    }
    auto made = server.createDatabase();
    url_ = made.Value;
    error_ = made.Err;
  }
  checker::Error error() const override { return error_; }
  checker::Result<std::unique_ptr<Storage>> open() override { return openStorage(url_); }
  std::string url() const override { return url_; }
  checker::Error execute(const std::string& sql) override {
    try {
      pqxx::connection connection(url_);
      // Issues no BEGIN or COMMIT of its own, so the SQL may carry its own transaction control.
      pqxx::nontransaction tx(connection);
      tx.exec(sql);
      return checker::Error::none();
    } catch (const std::exception& e) {
      return checker::Error::make(e.what());
    }
  }

 private:
  std::string url_;
  checker::Error error_;
};

// A database file in a temporary folder of its own, removed afterwards.
class SQLiteStore : public StoreUnderTest {
 public:
  SQLiteStore() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reports_sqlite_XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = checker::Error::make("cannot make a temporary folder " + pattern);
      return;
    }
    folder_ = pattern;
  }
  ~SQLiteStore() override {
    std::error_code ec;
    // folder_ is empty when the constructor failed. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  checker::Error error() const override { return error_; }
  checker::Result<std::unique_ptr<Storage>> open() override { return openStorage(url()); }
  std::string url() const override { return "sqlite:" + folder_ + "/reports.db"; }
  checker::Error execute(const std::string& sql) override {
    sqlite3* raw = nullptr;
    const std::string path = folder_ + "/reports.db";
    int rc = sqlite3_open(path.c_str(), &raw);
    // A failed sqlite3_open can still return a handle that must be closed, so it is owned before
    // rc is checked.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    char* message = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return checker::Error::none();
    // Built before message is freed and the connection closes, since both texts belong to SQLite.
    checker::Error error = checker::Error::make(message ? message : sqlite3_errmsg(raw));
    sqlite3_free(message);
    return error;
  }

 private:
  std::string folder_;
  checker::Error error_;
};

}  // namespace

PostgresServer& sharedPostgresServer() {
  auto& server = sharedServerSlot();
  if (!server) server = std::make_unique<PostgresServer>();
  return *server;
}

std::vector<Backend> storageBackends() {
  return {
      {"SQLite", [] { return std::make_unique<SQLiteStore>(); }},
      {"PostgreSQL", [] { return std::make_unique<PostgresStore>(); }},
  };
}

std::unique_ptr<StoreUnderTest> makeStore(const std::string& backendName) {
  // Only the matching factory runs, so asking for SQLite starts no PostgreSQL server.
  for (const Backend& backend : storageBackends())
    if (backend.Name == backendName) return backend.Make();
  return nullptr;
}

}  // namespace reportsvc::testing
