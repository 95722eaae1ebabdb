// The running service on each storage: what it writes into the database
// (only the key's SHA-256, never the key), and its health check and its
// recovery when the PostgreSQL server goes away and comes back.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <pqxx/pqxx>
#include <thread>

#include "postgres_server.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

using namespace std::chrono_literals;

// The data folder a service starts on, holding a one-entry server list. Each test declares it
// before the ServiceProcess, so it exists when the service starts and is destroyed after it.
struct Folder {
  Folder() {
    std::filesystem::create_directories(data);
    writeFile(data + "/servers.json", R"([{"name":"A","host":"192.0.2.1","ports":[1]}])");
  }
  // Must stay above data: members are initialised in declaration order, and data's initialiser
  // calls root.path().
  TempDir root;
  std::string data = root.path() + "/data";
};

// SHA-256 as 64 lower-case hex digits, made here with OpenSSL directly.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two hex digits and the terminating NUL.
  char pair[3];
  for (unsigned char byte : digest) {
    // The zero padding keeps two digits per byte: 0x0a gives "0a", where a plain %x would give "a"
    // and a digest shorter than 64 digits.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// What follows the last slash: "/r/abc" gives "abc". Without a slash, npos + 1 wraps to 0 and the
// whole string comes back.
std::string tokenOf(const std::string& url) {
  return url.substr(url.rfind('/') + 1);
}

// Creates a report and updates it once; its receipt.
checker::ReportReceipt createAndUpdate(std::uint16_t port) {
  HTTPAnswer created = httpRequest(port, "POST", "/api/report",
                                   checker::writeReport(sampleReport(2, 3, "198.51.100.7")));
  // ASSERT_ macros need a void function, so a failure here is only recorded and the function goes
  // on. That is why the key hash tests check receipt.Key before using it.
  EXPECT_EQ(created.Status, 200) << created.Body;
  auto receipt = checker::readReportReceipt(created.Body).Value;
  EXPECT_EQ(httpRequest(port, "PUT", "/api/report/" + receipt.Key,
                        checker::writeReport(sampleReport(1, 3, "198.51.100.8")))
                .Status,
            200);
  return receipt;
}

// HTTP GET until it answers want, within a generous bound; the last status.
int waitForStatus(std::uint16_t port, const std::string& target, int want,
                  std::chrono::seconds bound = 60s) {
  // The deadline is checked only between requests, so the last one may run past it. A bound of
  // zero sends none and returns 0.
  auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    status = httpRequest(port, "GET", target).Status;
    if (status == want) break;
    std::this_thread::sleep_for(100ms);
  }
  return status;
}

TEST(ServiceStoresOnlyTheKeyHash, SQLite) {
  Folder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started()) << service.log();
  auto receipt = createAndUpdate(service.port());
  // An empty key would be found at position 0 of any text, failing the searches below for the
  // wrong reason.
  ASSERT_FALSE(receipt.Key.empty());

  std::string database = folder.data + "/reports.db";
  sqlite3* db = nullptr;
  // Read-only without the create flag: a missing database is an error here, not a new empty file.
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT key_hash FROM reports WHERE token = ?1", -1, &statement,
                               nullptr),
            SQLITE_OK);
  // tokenOf's string dies at the end of this statement; SQLITE_TRANSIENT makes SQLite copy it for
  // the later step.
  sqlite3_bind_text(statement, 1, tokenOf(receipt.URL).c_str(), -1, SQLITE_TRANSIENT);
  std::string stored;
  // The text belongs to the statement, so it is copied before finalize. With no row, stored stays
  // empty and the comparison below fails.
  if (sqlite3_step(statement) == SQLITE_ROW)
    stored = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(stored, sha256Hex(receipt.Key));

  // The key is nowhere in the database's files, whatever the column.
  for (const char* suffix : {"", "-wal", "-journal"}) {
    // In WAL mode a recent commit can sit in the -wal file alone until a checkpoint, so reading
    // only the main file could miss it.
    std::string bytes = readFile(database + suffix);
    EXPECT_EQ(bytes.find(receipt.Key), std::string::npos) << "the key is in reports.db" << suffix;
  }
}

TEST(ServiceStoresOnlyTheKeyHash, PostgreSQL) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  Folder folder;
  ServiceProcess service(folder.data, {"--database", url.Value});
  ASSERT_TRUE(service.started()) << service.log();
  auto receipt = createAndUpdate(service.port());
  ASSERT_FALSE(receipt.Key.empty());

  pqxx::connection connection(url.Value);
  pqxx::nontransaction tx(connection);
  pqxx::result rows =
      tx.exec_params("SELECT key_hash FROM reports WHERE token = $1", tokenOf(receipt.URL));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as<std::string>(), sha256Hex(receipt.Key));
  // Every row of every table of the database, as text: no key in any.
  pqxx::result tables = tx.exec(
      "SELECT quote_ident(table_schema) || '.' || quote_ident(table_name) FROM "
      "information_schema.tables WHERE table_schema NOT IN ('pg_catalog', 'information_schema')");
  // With no tables the loop would check nothing and the test would pass.
  ASSERT_FALSE(tables.empty());
  for (const auto& table : tables) {
    std::string name = table[0].as<std::string>();
    // t::text turns the whole row into one string, so columns added later are included. string_agg
    // gives NULL for an empty table, which as<std::string>() would throw on; coalesce makes it ''.
    pqxx::result text = tx.exec("SELECT coalesce(string_agg(t::text, ''), '') FROM " + name + " t");
    EXPECT_EQ(text[0][0].as<std::string>().find(receipt.Key), std::string::npos)
        << "the key is in " << name;
  }
}

TEST(ServiceHealthTest, AnswersUnavailableWithoutItsDatabaseAndRecovers) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  Folder folder;
  ServiceProcess service(folder.data, {"--database", url.Value});
  ASSERT_TRUE(service.started()) << service.log();
  std::uint16_t port = service.port();
  // Healthy first, so that the 503 below can be put down to the stopped server.
  EXPECT_EQ(httpRequest(port, "GET", "/healthz").Status, 200);
  auto receipt = createAndUpdate(port);

  ASSERT_FALSE(server.stop()) << server.log();
  // Asked once, without polling: the first health check after the stop must already report the
  // outage.
  HTTPAnswer health = httpRequest(port, "GET", "/healthz");
  EXPECT_EQ(health.Status, 503) << health.Body;
  EXPECT_GE(httpRequest(port, "POST", "/api/report",
                        checker::writeReport(sampleReport(1, 1, "while-down")))
                .Status,
            500);
  // The report exists, so a 404 would wrongly tell the reader it is gone; only a server error
  // passes.
  EXPECT_GE(httpRequest(port, "GET", "/r/" + tokenOf(receipt.URL)).Status, 500);

  // Back without restarting the service: health, reads and writes again.
  ASSERT_FALSE(server.start()) << server.log();
  // Only this step polls; once health is back, each request below must succeed at its first try.
  EXPECT_EQ(waitForStatus(port, "/healthz", 200), 200) << service.log();
  EXPECT_EQ(httpRequest(port, "GET", "/r/" + tokenOf(receipt.URL)).Status, 200);
  // The key handed out before the outage must still open its report for updates.
  EXPECT_EQ(httpRequest(port, "PUT", "/api/report/" + receipt.Key,
                        checker::writeReport(sampleReport(1, 1, "after")))
                .Status,
            200);
  EXPECT_EQ(
      httpRequest(port, "POST", "/api/report", checker::writeReport(sampleReport(1, 1, "after")))
          .Status,
      200);
}

}  // namespace
}  // namespace reportsvc::testing
