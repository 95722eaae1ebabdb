// The storages the shared storage suite runs against, each on a new empty
// store per test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace reportsvc::testing {

class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  // Set when the store could not be made; the test fails with it.
  virtual checker::Error error() const = 0;
  // Opens the store by its database URL, as the service does; every call
  // opens the same data, as another instance of the service would.
  virtual checker::Result<std::unique_ptr<Storage>> open() = 0;
  // The URL open() uses.
  virtual std::string url() const = 0;
  // Runs SQL statements on the store directly, bypassing the storage: to
  // make a database as an older service left it.
  virtual checker::Error execute(const std::string& sql) = 0;
};

struct Backend {
  std::string Name;  // also names its SQL fixtures: first_schema_<Name>.sql
  std::function<std::unique_ptr<StoreUnderTest>()> Make;
};

std::vector<Backend> storageBackends();

// A new empty store of the backend of that name; null for an unknown name.
// Its error() says whether it could be made.
std::unique_ptr<StoreUnderTest> makeStore(const std::string& backendName);

class PostgresServer;
// One server for the whole test process, started on first use and stopped
// when the tests end.
PostgresServer& sharedPostgresServer();

}  // namespace reportsvc::testing
