// What only the PostgreSQL storage faces: a server that goes away and comes
// back, bad addresses, several instances making the schema at once.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "postgres_server.h"
#include "storage_backends.h"

namespace reportsvc::testing {
namespace {

NewReport report(const std::string& id) {
  NewReport r;
  r.ID = id;
  r.Token = "token-" + id;
  r.KeyHash = std::string(56, 'b') + id;
  r.Document = R"({"id":")" + id + "\"}";
  r.ClientAddress = "192.0.2.1";
  r.CreatedMs = 1000;
  return r;
}

// Every call of the interface once, with whether it failed.
std::vector<std::pair<std::string, bool>> callEverything(Storage& storage, const std::string& id) {
  return {
      {"create", storage.create(report(id)).Err.failed()},
      {"update", storage.update(report("KNOWN001").KeyHash, "{}", 2000, {}).Err.failed()},
      {"findByID", storage.findByID("KNOWN001").Err.failed()},
      {"findByToken", storage.findByToken("token-KNOWN001").Err.failed()},
      {"latest", storage.latest(5).Err.failed()},
      {"deleteCreatedBefore", storage.deleteCreatedBefore(0).Err.failed()},
      {"ping", storage.ping().failed()},
  };
}

TEST(PostgresStorage, ServerGoneIsAnErrorAndTheNextCallAfterItsReturnWorks) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  auto opened = openPostgresStorage(url.Value);
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  Storage& storage = *opened.Value;
  ASSERT_EQ(storage.create(report("KNOWN001")).Value, CreateOutcome::Created);

  // Several connections in the pool, all of which a restart breaks.
  auto fillPool = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { storage.latest(10); });
    for (auto& thread : threads) thread.join();
  };

  // A restart between two calls goes unnoticed.
  fillPool();
  ASSERT_FALSE(server.stop()) << server.log();
  ASSERT_FALSE(server.start()) << server.log();
  for (const auto& [call, failed] : callEverything(storage, "RESTART1")) {
    SCOPED_TRACE(call);
    EXPECT_FALSE(failed);
  }

  // While the server is away every call fails with an error, and the first
  // call after its return works.
  fillPool();
  ASSERT_FALSE(server.stop()) << server.log();
  for (const auto& [call, failed] : callEverything(storage, "DOWN0001")) {
    SCOPED_TRACE(call);
    EXPECT_TRUE(failed);
  }
  Error down = storage.ping();
  ASSERT_TRUE(down);
  EXPECT_NE(down.text().find("PostgreSQL"), std::string::npos) << down.text();

  ASSERT_FALSE(server.start()) << server.log();
  for (const auto& [call, failed] : callEverything(storage, "BACK0001")) {
    SCOPED_TRACE(call);
    EXPECT_FALSE(failed);
  }
  for (const char* id : {"KNOWN001", "RESTART1", "BACK0001"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(storage.findByID(id).Value.has_value());
  }
  EXPECT_FALSE(storage.findByID("DOWN0001").Value.has_value());
}

TEST(PostgresStorage, OpeningWhatCannotHoldReportsIsAnError) {
  PostgresServer& server = sharedPostgresServer();
  ASSERT_FALSE(server.startError()) << server.startError().text();
  auto latin1 = server.createDatabase("ENCODING 'LATIN1' TEMPLATE template0");
  ASSERT_FALSE(latin1.Err) << latin1.Err.text();
  struct Case {
    std::string URL;
    std::string Says;
  };
  const Case cases[] = {
      {"postgresql:///reports?host=/nonexistent-folder&user=reports", "/nonexistent-folder"},
      {server.url("no_such_database"), "no_such_database"},
      {"postgresql://%zz", ""},
      {"postgres://reports@[::1:99999/x", ""},
      {latin1.Value, "UTF8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.URL);
    auto opened = openPostgresStorage(c.URL);
    ASSERT_TRUE(opened.Err);
    EXPECT_EQ(opened.Value, nullptr);
    EXPECT_NE(opened.Err.text().find(c.Says), std::string::npos) << opened.Err.text();
    EXPECT_EQ(opened.Err.text().find('\n'), std::string::npos) << opened.Err.text();
  }
}

// Instances started together against a new database all make (or find)
// the schema, and then share it.
TEST(PostgresStorage, InstancesStartingTogetherAllOpen) {
  PostgresServer& server = sharedPostgresServer();
  ASSERT_FALSE(server.startError()) << server.startError().text();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();

  constexpr int kInstances = 6;
  std::vector<std::unique_ptr<Storage>> instances(kInstances);
  std::vector<std::string> errors(kInstances);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto opened = openPostgresStorage(url.Value);
      errors[i] = opened.Err.text();
      instances[i] = std::move(opened.Value);
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    ASSERT_NE(instances[i], nullptr);
  }
  ASSERT_EQ(instances[0]->create(report("SHARED01")).Value, CreateOutcome::Created);
  EXPECT_TRUE(instances[kInstances - 1]->findByID("SHARED01").Value.has_value());
}

// An instance not yet upgraded updates through an older replace_report,
// with the document as text. What it writes must not leave summary digests
// behind that a later update trusts (that update would skip rows the older
// one changed), nor the compressed document it replaced.
TEST(PostgresStorage, UpdatesByAnOlderInstanceLeaveNothingStaleBehind) {
  std::unique_ptr<StoreUnderTest> store = makeStore("PostgreSQL");
  ASSERT_NE(store, nullptr);
  ASSERT_FALSE(store->error()) << store->error().text();
  auto opened = store->open();
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  Storage& storage = *opened.Value;

  auto row = [](const std::string& host, const std::string& endIP) {
    TargetSummary summary;
    summary.Host = host;
    summary.Port = 27015;
    summary.ICMPOK = summary.TCPOK = summary.UDPOK = true;
    summary.EndIP = endIP;
    return summary;
  };
  const NewReport created = report("OLDFORM1");
  const std::vector<TargetSummary> rows = {row("203.0.113.1", "192.0.2.1"), row("203.0.113.2", "")};
  ASSERT_EQ(storage.create(created).Value, CreateOutcome::Created);
  auto stored = [&] {
    auto found = storage.targetsCreatedSince(0);
    EXPECT_FALSE(found.Err) << found.Err.text();
    std::vector<std::string> hosts;
    for (const TargetSummary& summary : found.Value) hosts.push_back(summary.Host);
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  };

  auto document = [&] {
    auto found = storage.findByID(created.ID);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value ? found.Value->Document : "";
  };
  const std::string large = R"({"long":")" + std::string(5000, 'x') + "\"}";  // compresses

  auto updated = storage.update(created.KeyHash, large, 2000, rows);
  ASSERT_FALSE(updated.Err) << updated.Err.text();
  ASSERT_TRUE(updated.Value);
  ASSERT_EQ(stored(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  ASSERT_EQ(document(), large);

  ASSERT_FALSE(store->execute(
      "SELECT replace_report('" + created.KeyHash + "', '{}', 3000, " +
      R"('[{"position":0,"host":"203.0.113.9","port":27015,"player":null,"icmp_ok":false,)"
      R"("tcp_ok":false,"udp_ok":false,"end_ip":"","end_host":"","icmp_ran":true,)"
      R"("tcp_ran":false,"udp_ran":false,"route_hops":""}]'))"));
  ASSERT_EQ(stored(), std::vector<std::string>{"203.0.113.9"});
  ASSERT_EQ(document(), "{}");

  // The same rows as before the older instance's update: all written again.
  updated = storage.update(created.KeyHash, large, 4000, rows);
  ASSERT_FALSE(updated.Err) << updated.Err.text();
  ASSERT_TRUE(updated.Value);
  EXPECT_EQ(stored(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  EXPECT_EQ(document(), large);
}

// Updates that arrive while one is being written share the next statement:
// one transaction for them all, each report's last update wins, and an
// update the server refuses fails alone.
TEST(PostgresStorage, UpdatesArrivingTogetherShareATransactionAndOneRefusedFailsAlone) {
  using namespace std::chrono_literals;
  std::unique_ptr<StoreUnderTest> store = makeStore("PostgreSQL");
  ASSERT_NE(store, nullptr);
  ASSERT_FALSE(store->error()) << store->error().text();
  // Four connections: one group written at a time, so the rest gather.
  auto opened = openStorage(store->url(), 4);
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  Storage& storage = *opened.Value;
  const std::vector<std::string> ids = {"HOLDER01", "GROUPED1", "GROUPED2", "GROUPED3"};
  for (const std::string& id : ids)
    ASSERT_EQ(storage.create(report(id)).Value, CreateOutcome::Created);

  // An update stamped 111 holds its group for two seconds; one stamped 666 is
  // refused by the server; each written update logs its transaction.
  ASSERT_FALSE(store->execute(R"(
    CREATE TABLE update_log (id TEXT, tx BIGINT);
    CREATE FUNCTION test_update() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.updated_ms = 111 THEN PERFORM pg_sleep(2); END IF;
      IF NEW.updated_ms = 666 THEN RAISE EXCEPTION 'refused by the test'; END IF;
      INSERT INTO update_log VALUES (NEW.id, txid_current());
      RETURN NEW;
    END $$;
    CREATE TRIGGER test_update BEFORE UPDATE ON reports
      FOR EACH ROW EXECUTE FUNCTION test_update();)"));

  struct Update {
    std::string ID;
    std::string Document;
    std::int64_t NowMs;
  };
  // The holder first, then the others one by one while it holds, so they
  // join one group in this order.
  auto runTogether = [&](const std::vector<Update>& updates) {
    std::vector<Result<bool>> outcomes(updates.size() + 1);
    std::vector<std::thread> threads;
    threads.emplace_back(
        [&] { outcomes[0] = storage.update(report("HOLDER01").KeyHash, "{}", 111, {}); });
    std::this_thread::sleep_for(200ms);
    for (std::size_t i = 0; i < updates.size(); ++i) {
      threads.emplace_back([&, i] {
        outcomes[i + 1] = storage.update(report(updates[i].ID).KeyHash, updates[i].Document,
                                         updates[i].NowMs, {});
      });
      std::this_thread::sleep_for(100ms);
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
  };
  auto document = [&](const std::string& id) {
    auto found = storage.findByID(id);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value ? found.Value->Document : "";
  };
  auto transactions = [&](const std::string& sql) {
    pqxx::connection connection(store->url());
    pqxx::nontransaction tx(connection);
    return tx.exec1(sql)[0].as<long>();
  };

  const std::string large = R"({"long":")" + std::string(5000, 'x') + "\"}";  // compresses
  auto outcomes = runTogether({{"GROUPED1", R"({"n":1})", 2000},
                               {"GROUPED2", large, 2000},
                               {"GROUPED1", R"({"n":2})", 2000},
                               {"GROUPED3", R"({"n":3})", 2000}});
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_FALSE(outcomes[i].Err) << i << ": " << outcomes[i].Err.text();
    EXPECT_TRUE(outcomes[i].Value) << i;
  }
  EXPECT_EQ(document("GROUPED1"), R"({"n":2})");
  EXPECT_EQ(document("GROUPED2"), large);
  EXPECT_EQ(document("GROUPED3"), R"({"n":3})");
  EXPECT_EQ(transactions("SELECT count(DISTINCT tx) FROM update_log WHERE id LIKE 'GROUPED%'"), 1);
  EXPECT_EQ(transactions("SELECT count(*) FROM update_log WHERE id LIKE 'GROUPED%'"), 4);

  ASSERT_FALSE(store->execute("DELETE FROM update_log"));
  outcomes = runTogether({{"GROUPED1", R"({"n":4})", 3000},
                          {"GROUPED2", R"({"n":5})", 666},
                          {"GROUPED3", R"({"n":6})", 3000}});
  EXPECT_FALSE(outcomes[1].Err) << outcomes[1].Err.text();
  EXPECT_TRUE(outcomes[2].Err.failed());
  EXPECT_NE(outcomes[2].Err.text().find("refused by the test"), std::string::npos)
      << outcomes[2].Err.text();
  EXPECT_FALSE(outcomes[3].Err) << outcomes[3].Err.text();
  EXPECT_EQ(document("GROUPED1"), R"({"n":4})");
  EXPECT_EQ(document("GROUPED2"), large);
  EXPECT_EQ(document("GROUPED3"), R"({"n":6})");

  // A report not there is no error in a group either.
  outcomes = runTogether({{"MISSING1", "{}", 4000}, {"GROUPED3", R"({"n":7})", 4000}});
  EXPECT_FALSE(outcomes[1].Err) << outcomes[1].Err.text();
  EXPECT_FALSE(outcomes[1].Value);
  EXPECT_TRUE(outcomes[2].Value);
  EXPECT_EQ(document("GROUPED3"), R"({"n":7})");
}

}  // namespace
}  // namespace reportsvc::testing
