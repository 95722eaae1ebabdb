// The schema over time: a database an older service made is brought up to
// date at start and keeps every report; each migration runs once, all or
// nothing; a database migrated by a newer service is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "storage/schema.h"

#include "storage_backends.h"

namespace reportsvc::testing {
namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(REPORT_FIXTURES_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string documentFor(int n, const std::string& playerIP, bool reachable) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = playerIP;
  for (int t = 0; t < n; ++t) {
    checker::ServerCheck check;
    check.Name = "Сервер " + std::to_string(t);
    check.Host = "203.0.113." + std::to_string(10 + t);
    check.Port = 27015;
    if (reachable) {
      check.ICMP = check.TCP = check.UDP = {true, 10, ""};
    } else {
      check.ICMP = {false, 0, "таймаут"};
      check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
      check.ICMPTrace = {{1, "192.0.2.9", "end.example", 3, false}, {2, "", "", 0, true}};
    }
    report.Servers.push_back(check);
  }
  return checker::writeReport(report);
}

struct OldReport {
  std::string ID, Token, KeyHash, Document, ClientAddress;
  std::int64_t CreatedMs = 0;
};

class SchemaTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().Make();
    ASSERT_FALSE(store_->error()) << store_->error().text();
  }

  // Writes a report with its summary rows as the first release did.
  void insertOld(const OldReport& r) {
    std::string sql =
        "INSERT INTO reports (id, key_hash, token, document, client_address, "
        "created_ms, updated_ms) VALUES (" +
        quoted(r.ID) + ", " + quoted(r.KeyHash) + ", " + quoted(r.Token) + ", " +
        quoted(r.Document) + ", " + quoted(r.ClientAddress) + ", " + std::to_string(r.CreatedMs) +
        ", " + std::to_string(r.CreatedMs) + ");";
    auto report = checker::readReport(r.Document);
    ASSERT_FALSE(report.Err) << report.Err.text();
    // The first release took the player from the document when it parsed.
    const auto claimed = checker::parseIPAddress(report.Value.PlayerIP);
    const std::string player = claimed ? checker::formatIPAddress(*claimed) : r.ClientAddress;
    int position = 0;
    for (const TargetSummary& row : summariseTargets(report.Value)) {
      sql += "INSERT INTO target_summaries VALUES (" + quoted(r.ID) + ", " +
             std::to_string(position++) + ", " + std::to_string(r.CreatedMs) + ", " +
             quoted(row.Host) + ", " + std::to_string(row.Port) + ", " + quoted(player) + ", " +
             quoted(row.ICMPOK ? "1" : "0") + ", " + quoted(row.TCPOK ? "1" : "0") + ", " +
             quoted(row.UDPOK ? "1" : "0") + ", " + quoted(row.EndIP) + ", " + quoted(row.EndHost) +
             ");";
    }
    ASSERT_FALSE(store_->execute(sql)) << sql;
  }

  std::unique_ptr<StoreUnderTest> store_;
};

// A database with the first release's tables and rows, started on by this
// service: every report reads back whole by ID and token, its summaries are
// there, and each can be updated; new reports are taken beside them.
TEST_P(SchemaTest, ReportsOfTheFirstReleaseStayReadableAndUpdatable) {
  const std::string schema = readFixture("first_schema_" + GetParam().Name + ".sql");
  ASSERT_FALSE(schema.empty());
  ASSERT_FALSE(store_->execute(schema));
  std::vector<OldReport> old = {
      {"OLDREPT1", "old-token-1-Zx9_aQ3-vL2wN8pR5tY7uK4e", std::string(64, '1'),
       documentFor(3, "198.51.100.7", false), "198.51.100.7", 1'700'000'000'000},
      {"OLDREPT2", "old-token-2-Zx9_aQ3-vL2wN8pR5tY7uK4e", std::string(64, '2'),
       documentFor(1, "not an address", true), "2001:db8::5", 1'700'000'100'000},
      {"OLDREPT3", "old-token-3-it's-quoted-Zx9_aQ3-vL2wN8p", std::string(64, '3'),
       documentFor(0, "", true), "192.0.2.200", 1'700'000'200'000},
  };
  for (const OldReport& r : old) ASSERT_NO_FATAL_FAILURE(insertOld(r));

  auto opened = store_->open();
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  Storage& storage = *opened.Value;

  auto summaries = storage.targetsCreatedSince(0);
  ASSERT_FALSE(summaries.Err) << summaries.Err.text();
  EXPECT_EQ(summaries.Value.size(), 4u);
  // The old rows now name the client as the player, and a port check
  // behind a failed ICMP as not run.
  for (const TargetSummary& row : summaries.Value) {
    SCOPED_TRACE(row.ReportID);
    for (const OldReport& r : old)
      if (r.ID == row.ReportID) {
        EXPECT_EQ(row.Player, r.ClientAddress);
      }
    EXPECT_TRUE(row.ICMPRan);
    EXPECT_EQ(row.TCPRan, row.ICMPOK);
    EXPECT_EQ(row.UDPRan, row.ICMPOK);
  }
  // Old IPv4 clients are found by their network.
  ReportSearch byNetwork;
  byNetwork.ClientNetwork = "198.51.0.0/16";
  auto found = storage.search(byNetwork);
  ASSERT_FALSE(found.Err) << found.Err.text();
  ASSERT_EQ(found.Value.size(), 1u);
  EXPECT_EQ(found.Value[0].ID, "OLDREPT1");
  for (const OldReport& r : old) {
    for (auto found : {storage.findByID(r.ID), storage.findByToken(r.Token)}) {
      ASSERT_FALSE(found.Err) << found.Err.text();
      ASSERT_TRUE(found.Value.has_value()) << r.ID;
      EXPECT_EQ(found.Value->Document, r.Document);
      EXPECT_EQ(found.Value->ClientAddress, r.ClientAddress);
      EXPECT_EQ(found.Value->CreatedMs, r.CreatedMs);
      EXPECT_FALSE(checker::readReport(found.Value->Document).Err);
    }
    const std::string replaced = documentFor(2, "203.0.113.99", false);
    auto updated = storage.update(r.KeyHash, replaced, r.CreatedMs + 5,
                                  summariseTargets(checker::readReport(replaced).Value));
    ASSERT_FALSE(updated.Err) << updated.Err.text();
    EXPECT_TRUE(updated.Value) << r.ID;
    auto found = storage.findByID(r.ID);
    ASSERT_TRUE(found.Value.has_value());
    EXPECT_EQ(found.Value->Document, replaced);
    EXPECT_EQ(found.Value->UpdatedMs, r.CreatedMs + 5);
  }
  summaries = storage.targetsCreatedSince(0);
  ASSERT_FALSE(summaries.Err);
  EXPECT_EQ(summaries.Value.size(), 6u);  // two per report now

  NewReport fresh;
  fresh.ID = "NEWREPT1";
  fresh.Token = "new-token-1-Zx9_aQ3-vL2wN8pR5tY7uK4e";
  fresh.KeyHash = std::string(64, '9');
  fresh.Document = documentFor(1, "198.51.100.8", true);
  fresh.ClientAddress = "198.51.100.8";
  fresh.CreatedMs = 1'700'000'300'000;
  auto created = storage.create(fresh);
  ASSERT_FALSE(created.Err) << created.Err.text();
  EXPECT_EQ(created.Value, CreateOutcome::Created);

  // A second start finds nothing left to do.
  auto again = store_->open();
  ASSERT_FALSE(again.Err) << again.Err.text();
  auto latest = again.Value->latest(10);
  ASSERT_FALSE(latest.Err);
  EXPECT_EQ(latest.Value.size(), 4u);
}

TEST_P(SchemaTest, EachMigrationRunsOnceAllOrNothing) {
  std::vector<Migration> migrations(schemaMigrations().begin(), schemaMigrations().end());
  const int next = migrations.back().Version + 1;
  ASSERT_FALSE(openStorageWith(store_->url(), migrations).Err);

  // Adding a column twice fails, so a second start proves it ran once.
  migrations.push_back({next, "a note per report", "ALTER TABLE reports ADD COLUMN note TEXT",
                        "ALTER TABLE reports ADD COLUMN note TEXT"});
  for (int start = 0; start < 2; ++start) {
    auto opened = openStorageWith(store_->url(), migrations);
    ASSERT_FALSE(opened.Err) << "start " << start << ": " << opened.Err.text();
  }
  EXPECT_FALSE(store_->execute("SELECT note FROM reports"));

  // A failing migration takes the ones of the same start with it.
  auto failing = migrations;
  failing.push_back(
      {next + 1, "a table", "CREATE TABLE extra (x INTEGER)", "CREATE TABLE extra (x INTEGER)"});
  failing.push_back({next + 2, "a mistake", "ALTER TABLE nowhere ADD COLUMN x TEXT",
                     "ALTER TABLE nowhere ADD COLUMN x TEXT"});
  EXPECT_TRUE(openStorageWith(store_->url(), failing).Err);
  EXPECT_TRUE(store_->execute("SELECT x FROM extra"));

  // The database now has a migration the first list lacks: refused.
  migrations.pop_back();
  auto older = openStorageWith(store_->url(), migrations);
  ASSERT_TRUE(older.Err);
  EXPECT_NE(older.Err.text().find("newer"), std::string::npos) << older.Err.text();
}

INSTANTIATE_TEST_SUITE_P(Backends, SchemaTest, ::testing::ValuesIn(storageBackends()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace reportsvc::testing
