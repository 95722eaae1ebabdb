// Several service instances on one PostgreSQL database behind nginx: one
// instance is killed (SIGKILL) under a load of creates and updates and
// started again. Whatever was answered 200 is stored with its last
// acknowledged document, failures reach the client, the other instance
// serves throughout; and retention running in both instances at once deletes
// each old report once and nothing newer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <pqxx/pqxx>
#include <regex>
#include <thread>
#include <vector>

#include "nginx_process.h"
#include "postgres_server.h"
#include "service_process.h"
#include "storage/document_compression.h"

namespace reportsvc::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one client knows of a report it created: its last acknowledged
// document, and the documents it sent after that which failed (any of them
// may have been stored before the failure).
struct TrackedReport {
  std::string Token;
  std::string LastAcknowledged;
  std::vector<std::string> FailedSince;
};

struct Answer {
  Clock::time_point Start, End;
  int Status = 0;        // 0: no HTTP answer at all
  std::string Upstream;  // the instance that answered, as nginx names it
  std::string Method;
};

std::string answeringUpstream(const HTTPAnswer& answer) {
  auto found = answer.Headers.find("x-upstream");
  if (found == answer.Headers.end()) return "";
  // "A, B" when nginx went on to B: the last one answered.
  std::string value = found->second;
  std::size_t comma = value.rfind(", ");
  return comma == std::string::npos ? value : value.substr(comma + 2);
}

// One load client: passes of one create and a few updates, each update
// document differing from the one before (target count and marker).
class LoadClient {
 public:
  LoadClient(int index, std::uint16_t port) : index_(index), port_(port) {}

  // What the test follows while the load runs: answers acknowledged, and
  // those the watched instance gave since the time set here (nanoseconds
  // of the steady clock; 0 until set).
  struct Progress {
    std::atomic<bool> Stop{false};
    std::atomic<int> Acknowledged{0};
    std::string Watched;
    std::atomic<std::int64_t> WatchSinceNs{0};
    std::atomic<int> WatchedAnswers{0};
  };

  void run(Progress& progress) {
    const std::atomic<bool>& stop = progress.Stop;
    std::atomic<int>& acknowledged = progress.Acknowledged;
    for (int pass = 0; !stop; ++pass) {
      TrackedReport report;
      std::string key;
      for (int step = 0; step < 6 && !stop; ++step) {
        std::string marker =
            "c" + std::to_string(index_) + "p" + std::to_string(pass) + "s" + std::to_string(step);
        std::string document = checker::writeReport(sampleReport(1 + step % 3, 6, marker));
        Answer answer;
        answer.Method = step == 0 ? "POST" : "PUT";
        answer.Start = Clock::now();
        HTTPAnswer got = httpRequest(port_, answer.Method,
                                     step == 0 ? "/api/report" : "/api/report/" + key, document);
        answer.End = Clock::now();
        answer.Status = got.Status;
        answer.Upstream = answeringUpstream(got);
        const std::int64_t since = progress.WatchSinceNs;
        if (since != 0 && answer.Upstream == progress.Watched && got.Status == 200 &&
            answer.Start.time_since_epoch().count() >= since)
          ++progress.WatchedAnswers;
        Answers.push_back(answer);
        if (step == 0) {
          if (got.Status != 200) break;  // nobody holds a key: the pass ends
          auto receipt = checker::readReportReceipt(got.Body);
          if (receipt.Err) {
            Malformed.push_back(got.Body);
            break;
          }
          key = receipt.Value.Key;
          report.Token = receipt.Value.URL.substr(receipt.Value.URL.rfind('/') + 1);
        }
        if (got.Status == 200) {
          ++acknowledged;
          report.LastAcknowledged = document;
          report.FailedSince.clear();
        } else {
          report.FailedSince.push_back(document);
        }
      }
      if (!report.Token.empty()) Reports.push_back(std::move(report));
    }
  }

  std::vector<TrackedReport> Reports;
  std::vector<Answer> Answers;
  std::vector<std::string> Malformed;

 private:
  int index_;
  std::uint16_t port_;
};

// Waits until done() or the bound; whether done() came true.
template <class Done>
bool waitUntil(Done done, std::chrono::seconds bound) {
  auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> instanceArgs(const std::string& url) {
  // Every client comes through nginx from 127.0.0.1: the create limits
  // would count them as one, and are not what this test is about.
  return {"--database",      url, "--trusted-proxies",      "127.0.0.1", "--create-limit", "0",
          "--create-budget", "0", "--create-limit-network", "0"};
}

TEST(SeveralInstances, KillingOneUnderLoadLosesNothingAcknowledged) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();

  DataFolder folderA, folderB;
  auto instanceA = std::make_unique<ServiceProcess>(folderA.data, instanceArgs(url.Value));
  ServiceProcess instanceB(folderB.data, instanceArgs(url.Value));
  ASSERT_TRUE(instanceA->started()) << instanceA->log();
  ASSERT_TRUE(instanceB.started()) << instanceB.log();
  const std::uint16_t portA = instanceA->port();
  const std::string nameA = "127.0.0.1:" + std::to_string(portA);
  const std::string nameB = "127.0.0.1:" + std::to_string(instanceB.port());

  TempDir nginxFolder;
  NginxProcess nginx(nginxFolder.path(), {portA, instanceB.port()});
  ASSERT_TRUE(nginx.started()) << nginx.log();

  constexpr int kClients = 6;
  std::vector<std::unique_ptr<LoadClient>> clients;
  LoadClient::Progress progress;
  progress.Watched = nameA;
  std::atomic<bool>& stop = progress.Stop;
  std::atomic<int>& acknowledged = progress.Acknowledged;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<LoadClient>(c, nginx.port()));
    threads.emplace_back([&, client = clients.back().get()] { client->run(progress); });
  }
  struct JoinOnExit {
    std::atomic<bool>& Stop;
    std::vector<std::thread>& Threads;
    ~JoinOnExit() {
      Stop = true;
      for (auto& t : Threads)
        if (t.joinable()) t.join();
    }
  } joinOnExit{stop, threads};

  // Each phase is bounded by its count of answers or, on a machine too
  // slow for it, by time; the checks below hold either way.
  waitUntil([&] { return acknowledged >= 120; }, 20s);
  const Clock::time_point killed = Clock::now();
  instanceA->kill9();
  const int atKill = acknowledged;
  waitUntil([&] { return acknowledged >= atKill + 100; }, 20s);
  instanceA = std::make_unique<ServiceProcess>(folderA.data, [&] {
    auto args = instanceArgs(url.Value);
    args.insert(args.end(), {"--listen", nameA});
    return args;
  }());
  ASSERT_TRUE(instanceA->started()) << instanceA->log();
  const Clock::time_point back = Clock::now();
  progress.WatchSinceNs = back.time_since_epoch().count();
  const int atBack = acknowledged;
  // nginx tries the restarted instance again after its fail_timeout (1 s).
  waitUntil([&] { return acknowledged >= atBack + 150 && progress.WatchedAnswers >= 20; }, 30s);
  stop = true;
  for (auto& t : threads) t.join();

  // Every report whose create was acknowledged holds its last acknowledged
  // document (or one sent after it whose answer failed), and exactly one
  // summary row per target of the document it holds.
  pqxx::connection connection(url.Value);
  pqxx::nontransaction tx(connection);
  std::map<std::string, std::pair<std::string, long>> stored;  // token: document, summary rows
  for (const auto& row :
       tx.exec("SELECT token, document, document_lz4, (SELECT count(*) FROM target_summaries s "
               "WHERE s.report_id = r.id) FROM reports r")) {
    std::string document;
    if (row[2].is_null()) {
      document = row[1].as<std::string>();
    } else {  // stored compressed
      const pqxx::binarystring compressed(row[2]);
      document = expandDocument(compressed.str()).value_or("(damaged)");
    }
    stored[row[0].as<std::string>()] = {document, row[3].as<long>()};
  }

  std::size_t reports = 0, holdingAFailedOne = 0;
  std::map<std::string, int> failures;     // why, how many
  std::map<std::string, int> servedBy[3];  // before the kill, while down, after the restart
  for (const auto& client : clients) {
    EXPECT_TRUE(client->Malformed.empty()) << client->Malformed.front();
    for (const TrackedReport& report : client->Reports) {
      ++reports;
      auto found = stored.find(report.Token);
      ASSERT_NE(found, stored.end()) << "an acknowledged report is missing";
      const auto& [document, summaryRows] = found->second;
      bool acknowledgedOne = document == report.LastAcknowledged;
      bool failedOne = false;
      for (const auto& sent : report.FailedSince) failedOne = failedOne || document == sent;
      EXPECT_TRUE(acknowledgedOne || failedOne)
          << "a report holds neither its last acknowledged document nor a later one";
      if (!acknowledgedOne && failedOne) ++holdingAFailedOne;
      auto read = checker::readReport(document);
      ASSERT_FALSE(read.Err) << read.Err.text();
      EXPECT_EQ(summaryRows, static_cast<long>(read.Value.Servers.size()));
    }
    for (const Answer& answer : client->Answers) {
      if (answer.Status != 200) {
        std::string why = answer.Method + " " +
                          (answer.Status == 0 ? "no answer" : std::to_string(answer.Status)) +
                          " from " + (answer.Upstream.empty() ? "nginx" : answer.Upstream);
        ++failures[why];
        continue;
      }
      int phase = answer.End < killed                           ? 0
                  : answer.Start >= killed && answer.End < back ? 1
                  : answer.Start >= back                        ? 2
                                                                : -1;
      if (phase >= 0) ++servedBy[phase][answer.Upstream];
    }
  }

  int failed = 0;
  std::cout << "acknowledged " << acknowledged << " requests over " << reports
            << " reports; reports holding a document whose answer failed: " << holdingAFailedOne
            << "\n";
  for (const auto& [why, count] : failures) {
    std::cout << "failed: " << count << " x " << why << "\n";
    failed += count;
  }
  const char* phases[] = {"before the kill", "while down", "after the restart"};
  for (int p = 0; p < 3; ++p)
    std::cout << phases[p] << ": A " << servedBy[p][nameA] << ", B " << servedBy[p][nameB] << "\n";

  // Only the requests in flight on the killed instance may fail: at most
  // one per client.
  EXPECT_LE(failed, kClients);
  // B served in every phase, alone while A was down; A came back.
  EXPECT_GT(servedBy[0][nameB], 0);
  EXPECT_GE(servedBy[1][nameB], 20);
  EXPECT_EQ(servedBy[1][nameA], 0);
  EXPECT_GT(servedBy[2][nameB], 0);
  EXPECT_GT(servedBy[2][nameA], 0) << "the restarted instance never served again";
  EXPECT_GT(servedBy[0][nameA], 0);
}

// The number of reports an instance's log says its retention deleted, or
// -1 before it ran.
long deletedByRetention(const ServiceProcess& instance) {
  std::smatch match;
  std::string log = instance.log();
  if (!std::regex_search(log, match, std::regex(R"(retention: deleted (\d+) reports)"))) return -1;
  return std::stol(match[1]);
}

TEST(SeveralInstances, RetentionInBothAtOnceDeletesEachOldReportOnce) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  DataFolder folderA, folderB;

  // A first start makes the schema, and three reports of today.
  std::vector<std::string> fresh;
  {
    ServiceProcess first(folderA.data, instanceArgs(url.Value));
    ASSERT_TRUE(first.started()) << first.log();
    for (int i = 0; i < 3; ++i) {
      HTTPAnswer created = httpRequest(first.port(), "POST", "/api/report",
                                       checker::writeReport(sampleReport(2, 2, "fresh")));
      ASSERT_EQ(created.Status, 200) << created.Body;
      fresh.push_back(checker::readReportReceipt(created.Body).Value.ID);
    }
    ASSERT_EQ(first.stop(), 0) << first.log();
  }

  // Reports from 40 days ago (past the 30 days kept) and from 29 days ago,
  // two summary rows each.
  constexpr int kOld = 20000, kKept = 100;
  {
    pqxx::connection connection(url.Value);
    pqxx::work tx(connection);
    const std::string now = "(extract(epoch FROM now()) * 1000)::bigint";
    auto insert = [&](const std::string& prefix, int count, int daysAgo) {
      const std::string created = now + " - " + std::to_string(daysAgo) + "::bigint * 86400000 - g";
      tx.exec(
          "INSERT INTO reports (id, token, key_hash, document, client_address, created_ms, "
          "updated_ms) SELECT '" +
          prefix + "' || g, '" + prefix + "t' || g, '" + prefix +
          "k' || g, '{}', '198.51.100.1', " + created + ", " + created +
          " FROM generate_series(1, " + std::to_string(count) + ") g");
      tx.exec(
          "INSERT INTO target_summaries (report_id, position, created_ms, host, port, player, "
          "icmp_ok, tcp_ok, udp_ok, end_ip, end_host) SELECT '" +
          prefix + "' || g, p, " + created +
          ", '192.0.2.1', 1, '198.51.100.1', true, false, true, '', '' FROM "
          "generate_series(1, " +
          std::to_string(count) + ") g, generate_series(0, 1) p");
    };
    insert("old", kOld, 40);
    insert("kept", kKept, 29);
    tx.commit();
  }

  // Both start at the same moment, and each runs retention when it starts.
  ServiceProcess a(folderA.data, instanceArgs(url.Value), false);
  ServiceProcess b(folderB.data, instanceArgs(url.Value), false);
  ASSERT_TRUE(a.awaitListening()) << a.log();
  ASSERT_TRUE(b.awaitListening()) << b.log();
  ASSERT_TRUE(
      waitUntil([&] { return deletedByRetention(a) >= 0 && deletedByRetention(b) >= 0; }, 60s))
      << a.log() << b.log();
  std::cout << "retention deleted " << deletedByRetention(a) << " in A and "
            << deletedByRetention(b) << " in B\n";
  EXPECT_EQ(deletedByRetention(a) + deletedByRetention(b), kOld);

  pqxx::connection connection(url.Value);
  pqxx::nontransaction tx(connection);
  auto count = [&](const std::string& sql) { return tx.exec1(sql)[0].as<long>(); };
  EXPECT_EQ(count("SELECT count(*) FROM reports WHERE id LIKE 'old%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM target_summaries WHERE report_id LIKE 'old%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM reports WHERE id LIKE 'kept%'"), kKept);
  EXPECT_EQ(count("SELECT count(*) FROM target_summaries WHERE report_id LIKE 'kept%'"), 2 * kKept);
  for (const std::string& id : fresh)
    EXPECT_EQ(count("SELECT count(*) FROM target_summaries WHERE report_id = " + tx.quote(id)), 2)
        << id;
  EXPECT_EQ(count("SELECT count(*) FROM reports"), kKept + 3);
}

}  // namespace
}  // namespace reportsvc::testing
