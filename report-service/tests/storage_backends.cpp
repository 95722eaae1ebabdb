#include "storage_backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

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
  void TearDown() override { sharedServerSlot().reset(); }
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

class PostgresStore : public StoreUnderTest {
 public:
  PostgresStore() {
    PostgresServer& server = sharedPostgresServer();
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
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = checker::Error::make("cannot make a temporary folder " + pattern);
      return;
    }
    folder_ = pattern;
  }
  ~SQLiteStore() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  checker::Error error() const override { return error_; }
  checker::Result<std::unique_ptr<Storage>> open() override {
    return openStorage("sqlite:" + folder_ + "/reports.db");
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

}  // namespace reportsvc::testing
