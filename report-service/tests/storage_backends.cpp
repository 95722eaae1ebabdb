#include "storage_backends.h"

#include <gtest/gtest.h>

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
  checker::Result<std::unique_ptr<Storage>> open() override { return openPostgresStorage(url_); }

 private:
  std::string url_;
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
      {"PostgreSQL", [] { return std::make_unique<PostgresStore>(); }},
  };
}

}  // namespace reportsvc::testing
