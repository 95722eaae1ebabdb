// The same cases against every storage: what the service relies on, whichever
// database a provider runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "storage/report_search.h"

#include "storage_backends.h"

namespace reportsvc::testing {
namespace {

// Printable bytes without a pattern: text that compresses to no less.
std::string printableNoise(std::size_t bytes) {
  std::uint32_t state = 12345;
  std::string text(bytes, ' ');
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    const char byte = static_cast<char>('0' + (state >> 16) % 75);
    c = byte == '\\' ? '/' : byte;
  }
  return text;
}

// Distinct identifiers per n, shaped like the real ones.
NewReport sampleReport(int n, std::int64_t createdMs = 1'700'000'000'000) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%04d", n);
  NewReport report;
  report.ID = std::string("RPT") + suffix + "Q";
  report.Token = std::string("tok-") + suffix + "-Zx9_aQ3-vL2wN8pR5tY7uK4e";
  report.KeyHash = std::string(60, 'a') + suffix;
  report.Document = R"({"n":)" + std::to_string(n) + R"(,"servers":[]})";
  report.ClientAddress = "198.51.100." + std::to_string(n % 250);
  report.CreatedMs = createdMs;
  return report;
}

class StorageTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    store_ = GetParam().Make();
    ASSERT_FALSE(store_->error()) << store_->error().text();
    storage_ = open();
    ASSERT_NE(storage_, nullptr);
  }

  std::unique_ptr<Storage> open() {
    auto opened = store_->open();
    EXPECT_FALSE(opened.Err) << opened.Err.text();
    return std::move(opened.Value);
  }

  void create(const NewReport& report) {
    auto created = storage_->create(report);
    ASSERT_FALSE(created.Err) << created.Err.text();
    ASSERT_EQ(created.Value, CreateOutcome::Created) << report.ID;
  }

  std::optional<StoredReport> byID(std::string_view id, Storage* storage = nullptr) {
    auto found = (storage ? storage : storage_.get())->findByID(id);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value;
  }

  std::optional<StoredReport> byToken(std::string_view token) {
    auto found = storage_->findByToken(token);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value;
  }

  std::vector<std::string> latestIDs(std::size_t limit) {
    auto latest = storage_->latest(limit);
    EXPECT_FALSE(latest.Err) << latest.Err.text();
    std::vector<std::string> ids;
    for (const auto& report : latest.Value) ids.push_back(report.ID);
    return ids;
  }

  std::unique_ptr<StoreUnderTest> store_;
  std::unique_ptr<Storage> storage_;
};

void expectStored(const std::optional<StoredReport>& stored, const NewReport& report) {
  ASSERT_TRUE(stored.has_value()) << report.ID;
  EXPECT_EQ(stored->ID, report.ID);
  EXPECT_EQ(stored->Token, report.Token);
  EXPECT_EQ(stored->Document, report.Document);
  EXPECT_EQ(stored->ClientAddress, report.ClientAddress);
  EXPECT_EQ(stored->CreatedMs, report.CreatedMs);
  EXPECT_EQ(stored->UpdatedMs, report.CreatedMs);
}

TEST_P(StorageTest, FindsACreatedReportByIDAndTokenOnly) {
  NewReport report = sampleReport(1);
  create(report);
  expectStored(byID(report.ID), report);
  expectStored(byToken(report.Token), report);

  // Near misses and pattern characters find nothing, nor does one
  // identifier used as another.
  for (std::string miss :
       {std::string("RPT0002Q"), report.ID.substr(0, 7), report.ID + "Q", std::string("%"),
        std::string("RPT____Q"), std::string(""), report.KeyHash, report.Token}) {
    SCOPED_TRACE(miss);
    EXPECT_FALSE(byID(miss).has_value());
  }
  for (std::string miss : {std::string("tok-%"), std::string("%"), report.Token + " ",
                           report.KeyHash, report.ID, std::string("")}) {
    SCOPED_TRACE(miss);
    EXPECT_FALSE(byToken(miss).has_value());
  }
}

TEST_P(StorageTest, DuplicateOfAnyUniqueFieldWritesNothing) {
  struct Case {
    const char* Taken;
    void (*Clash)(NewReport& candidate, const NewReport& existing);
  };
  const Case cases[] = {
      {"ID", [](NewReport& c, const NewReport& e) { c.ID = e.ID; }},
      {"token", [](NewReport& c, const NewReport& e) { c.Token = e.Token; }},
      {"key hash", [](NewReport& c, const NewReport& e) { c.KeyHash = e.KeyHash; }},
  };
  NewReport existing = sampleReport(1, 1000);
  create(existing);
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Taken);
    NewReport candidate = sampleReport(n++, 2000);
    candidate.Document = R"({"candidate":true})";
    c.Clash(candidate, existing);

    auto outcome = storage_->create(candidate);
    ASSERT_FALSE(outcome.Err) << outcome.Err.text();
    EXPECT_EQ(outcome.Value, CreateOutcome::Duplicate);

    // Nothing of the candidate is findable or updatable under its own fields.
    if (candidate.ID != existing.ID) {
      EXPECT_FALSE(byID(candidate.ID).has_value());
    }
    if (candidate.Token != existing.Token) {
      EXPECT_FALSE(byToken(candidate.Token).has_value());
    }
    if (candidate.KeyHash != existing.KeyHash) {
      auto updated = storage_->update(candidate.KeyHash, "{}", 3000, {});
      ASSERT_FALSE(updated.Err) << updated.Err.text();
      EXPECT_FALSE(updated.Value);
    }
    expectStored(byID(existing.ID), existing);
    EXPECT_EQ(latestIDs(10), std::vector<std::string>{existing.ID});
  }
}

TEST_P(StorageTest, ConcurrentCreatesOfOneIDMakeExactlyOne) {
  constexpr int kThreads = 6;
  std::atomic<int> created{0}, duplicates{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      NewReport report = sampleReport(t + 1);
      report.ID = "SAMEIDQX";
      auto outcome = storage_->create(report);
      if (outcome.Err)
        ++errors;
      else if (outcome.Value == CreateOutcome::Created)
        ++created;
      else
        ++duplicates;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(duplicates, kThreads - 1);
  EXPECT_EQ(latestIDs(10).size(), 1u);
}

// A report document with one target per (host, end hop); an empty end hop
// makes a target whose checks all passed. Its summary rows.
std::string documentOf(const std::string& playerIP,
                       const std::vector<std::pair<std::string, std::string>>& targets);
std::vector<TargetSummary> targetsOf(const std::string& document);

// Many writers at once, some of them clashing with a report that exists:
// each new report is stored with exactly its own summary rows, each clash
// writes nothing (not even summary rows) and costs no other writer its
// report, though writes made at the same moment may share a transaction.
TEST_P(StorageTest, ClashingCreatesAmongManyCostNoOtherWrite) {
  NewReport existing = sampleReport(9999, 500);
  existing.Document = documentOf("198.51.100.1", {{"203.0.113.1", ""}});
  existing.Targets = targetsOf(existing.Document);
  create(existing);
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> errors{0}, wrongOutcome{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i + 1;
        NewReport report = sampleReport(n, 1000);
        report.Document = documentOf("198.51.100.2", {{"203.0.113.2", ""}, {"203.0.113.3", ""}});
        report.Targets = targetsOf(report.Document);
        const bool clash = i % 3 == 0;
        if (clash) report.ID = existing.ID;
        auto outcome = storage_->create(report);
        if (outcome.Err)
          ++errors;
        else if (outcome.Value != (clash ? CreateOutcome::Duplicate : CreateOutcome::Created))
          ++wrongOutcome;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(wrongOutcome, 0);
  auto rows = storage_->targetsCreatedSince(0);
  ASSERT_FALSE(rows.Err) << rows.Err.text();
  std::map<std::string, int> perReport;
  for (const TargetSummary& row : rows.Value) ++perReport[row.ReportID];
  const int created = kThreads * (kEach - (kEach + 2) / 3);
  EXPECT_EQ(perReport.size(), static_cast<std::size_t>(created + 1));
  EXPECT_EQ(perReport.count(existing.ID), 1u);
  for (const auto& [id, count] : perReport) EXPECT_EQ(count, id == existing.ID ? 1 : 2) << id;
  expectStored(byID(existing.ID), existing);
}

TEST_P(StorageTest, UpdateReplacesTheDocumentOfTheKeyHashOnly) {
  NewReport first = sampleReport(1, 1000);
  NewReport second = sampleReport(2, 1100);
  create(first);
  create(second);

  auto updated = storage_->update(first.KeyHash, R"({"replaced":1})", 5000, {});
  ASSERT_FALSE(updated.Err) << updated.Err.text();
  EXPECT_TRUE(updated.Value);
  auto stored = byToken(first.Token);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Document, R"({"replaced":1})");
  EXPECT_EQ(stored->CreatedMs, 1000);
  EXPECT_EQ(stored->UpdatedMs, 5000);
  expectStored(byID(second.ID), second);

  for (std::string unknown : {std::string(64, 'f'), std::string(""), first.ID, first.Token,
                              first.KeyHash.substr(1), std::string("%")}) {
    SCOPED_TRACE(unknown);
    auto missed = storage_->update(unknown, "{}", 6000, {});
    ASSERT_FALSE(missed.Err) << missed.Err.text();
    EXPECT_FALSE(missed.Value);
  }
  EXPECT_EQ(byID(first.ID)->Document, R"({"replaced":1})");
  expectStored(byID(second.ID), second);
}

// Several writers replace one report while a reader watches: every read
// sees one writer's whole document, never a mix or a cut.
// Writers far outnumbering what one commit takes at once: each call
// returns, and each write is there afterwards. A commit's end that woke
// nobody to run the writes gathered meanwhile would leave them waiting for
// good.
TEST_P(StorageTest, ManyConcurrentWritersAllReturnWithTheirWritesStored) {
  constexpr int kWriters = 16;
  constexpr int kCreatesEach = 25;
  std::atomic<int> created{0}, failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kCreatesEach; ++i) {
        auto outcome = storage_->create(sampleReport(w * kCreatesEach + i));
        if (!outcome.Err && outcome.Value == CreateOutcome::Created)
          ++created;
        else
          ++failed;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(created, kWriters * kCreatesEach);
  EXPECT_EQ(latestIDs(1000).size(), static_cast<std::size_t>(kWriters * kCreatesEach));
}

TEST_P(StorageTest, ConcurrentUpdatesNeverMixDocuments) {
  NewReport report = sampleReport(1);
  create(report);
  constexpr int kWriters = 4;
  constexpr int kUpdatesEach = 40;
  std::vector<std::string> documents;
  for (int w = 0; w < kWriters; ++w) {
    std::string body(64 * 1024, static_cast<char>('a' + w));
    documents.push_back(R"({"writer":)" + std::to_string(w) + R"(,"fill":")" + body + "\"}");
  }
  const std::set<std::string> whole(documents.begin(), documents.end());

  std::atomic<bool> writing{true};
  std::atomic<int> errors{0}, mixed{0}, reads{0};
  std::thread reader([&] {
    while (writing) {
      auto found = storage_->findByToken(report.Token);
      if (found.Err || !found.Value) {
        ++errors;
        continue;
      }
      ++reads;
      if (found.Value->Document != report.Document && !whole.count(found.Value->Document)) ++mixed;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        auto updated = storage_->update(report.KeyHash, documents[w], 2'000'000'000'000 + i, {});
        if (updated.Err || !updated.Value) ++errors;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();

  EXPECT_EQ(errors, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(reads, 0);
  auto final = byID(report.ID);
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(whole.count(final->Document), 1u);
}

TEST_P(StorageTest, LatestIsNewestFirstAndLimited) {
  const std::int64_t times[] = {300, 100, 500, 200, 400};
  for (int i = 0; i < 5; ++i) create(sampleReport(i + 1, times[i]));
  // By creation time: 500 -> 3, 400 -> 5, 300 -> 1, 200 -> 4, 100 -> 2.
  const std::vector<std::string> all = {"RPT0003Q", "RPT0005Q", "RPT0001Q", "RPT0004Q", "RPT0002Q"};
  struct Case {
    std::size_t Limit;
    std::size_t Want;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{5, 5}, Case{100, 5},
                 Case{std::numeric_limits<std::size_t>::max(), 5}}) {
    SCOPED_TRACE(c.Limit);
    EXPECT_EQ(latestIDs(c.Limit),
              std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.Want)));
  }
  // An update does not make a report newer.
  ASSERT_TRUE(storage_->update(sampleReport(2).KeyHash, "{}", 9999, {}).Value);
  EXPECT_EQ(latestIDs(5), all);
}

TEST_P(StorageTest, DeleteCreatedBeforeRemovesOnlyOlderReports) {
  for (int i = 1; i <= 3; ++i) create(sampleReport(i, i * 100));
  struct Case {
    std::int64_t Cutoff;
    std::int64_t Deleted;
    std::vector<std::string> Left;
  };
  const Case cases[] = {
      {100, 0, {"RPT0003Q", "RPT0002Q", "RPT0001Q"}},  // created at the cutoff stays
      {101, 1, {"RPT0003Q", "RPT0002Q"}},
      {101, 0, {"RPT0003Q", "RPT0002Q"}},
      {std::numeric_limits<std::int64_t>::max(), 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cutoff);
    auto deleted = storage_->deleteCreatedBefore(c.Cutoff);
    ASSERT_FALSE(deleted.Err) << deleted.Err.text();
    EXPECT_EQ(deleted.Value, c.Deleted);
    EXPECT_EQ(latestIDs(10), c.Left);
  }
  EXPECT_FALSE(byID("RPT0001Q").has_value());
  EXPECT_FALSE(byToken(sampleReport(1).Token).has_value());
  // A deleted report's identifiers are free again.
  create(sampleReport(1, 100));
}

TEST_P(StorageTest, PingAnswers) {
  Error err = storage_->ping();
  EXPECT_FALSE(err) << err.text();
}

TEST_P(StorageTest, ReopeningKeepsReportsAndTheirUniqueness) {
  NewReport report = sampleReport(1);
  create(report);
  ASSERT_TRUE(storage_->update(report.KeyHash, R"({"second":2})", report.CreatedMs + 1, {}).Value);
  storage_.reset();

  storage_ = open();
  ASSERT_NE(storage_, nullptr);
  auto stored = byID(report.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Document, R"({"second":2})");
  EXPECT_EQ(stored->UpdatedMs, report.CreatedMs + 1);
  auto again = storage_->create(report);
  ASSERT_FALSE(again.Err) << again.Err.text();
  EXPECT_EQ(again.Value, CreateOutcome::Duplicate);
}

// Instances behind a load balancer share only the database: what one writes
// the other reads, and uniqueness holds across them.
TEST_P(StorageTest, TwoInstancesSeeEachOthersWrites) {
  std::unique_ptr<Storage> other = open();
  ASSERT_NE(other, nullptr);
  NewReport report = sampleReport(1);
  create(report);
  expectStored(byID(report.ID, other.get()), report);

  ASSERT_TRUE(other->update(report.KeyHash, R"({"from":"other"})", report.CreatedMs + 5, {}).Value);
  EXPECT_EQ(byID(report.ID)->Document, R"({"from":"other"})");

  NewReport clash = sampleReport(2);
  clash.Token = report.Token;
  auto outcome = other->create(clash);
  ASSERT_FALSE(outcome.Err) << outcome.Err.text();
  EXPECT_EQ(outcome.Value, CreateOutcome::Duplicate);
  EXPECT_FALSE(byID(clash.ID).has_value());
}

TEST_P(StorageTest, TextsRoundTripByteForByte) {
  const std::string texts[] = {
      R"({"name":"it's \"quoted\" \\ back\\slash"})",
      "{\"sql\":\"'); DROP TABLE reports; --\"}",
      "{\"hop\":\"\xd1\x83\xd0\xb7\xd0\xb5\xd0\xbb \xe8\xb7\xaf\xe7\x94\xb1 \xf0\x9f\x9b\xb0\"}",
      "{\"controls\":\"\x01\x1f\x7f\t\r\n\"}",
      "{\"percent\":\"%s %n $1 ? :name\"}",
      std::string("{\"long\":\"") + std::string(1 << 20, 'x') + "\"}",
      "{\"random\":\"" + printableNoise(20000) + "\"}",  // does not compress
      "",
  };
  int n = 1;
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    NewReport report = sampleReport(n++);
    report.Document = text;
    report.ClientAddress = "2001:db8::7";
    create(report);
    expectStored(byToken(report.Token), report);

    std::string replaced = text + "\xe2\x9c\x93";
    ASSERT_TRUE(storage_->update(report.KeyHash, replaced, report.CreatedMs + 1, {}).Value);
    EXPECT_EQ(byID(report.ID)->Document, replaced);
    ReportSearch byItsID;
    byItsID.ID = report.ID;
    auto found = storage_->search(byItsID);
    ASSERT_FALSE(found.Err) << found.Err.text();
    ASSERT_EQ(found.Value.size(), 1u);
    EXPECT_EQ(found.Value[0].Document, replaced);
  }
}

// A compressed document that no longer expands (a damaged file) fails every
// read that meets it: it never passes for a report with some other text.
// Only documents stored compressed are cut, so the reads also show that both
// a create and an update stored theirs so.
TEST_P(StorageTest, ADamagedCompressedDocumentFailsItsReads) {
  const std::map<std::string, std::string> cutCompressed = {
      {"SQLite",
       "UPDATE reports SET document = substr(document, 1, 100) WHERE typeof(document) = 'blob'"},
      {"PostgreSQL",
       "UPDATE reports SET document_lz4 = substring(document_lz4 FROM 1 FOR 100)"
       " WHERE document_lz4 IS NOT NULL"},
  };
  const std::string large = "{\"long\":\"" + std::string(20000, 'x') + "\"}";
  NewReport created = sampleReport(1);
  created.Document = large;
  create(created);
  NewReport updated = sampleReport(2);
  create(updated);
  ASSERT_TRUE(storage_->update(updated.KeyHash, large, updated.CreatedMs + 1, {}).Value);
  ASSERT_EQ(byID(created.ID)->Document, large);
  ASSERT_EQ(byID(updated.ID)->Document, large);

  ASSERT_FALSE(store_->execute(cutCompressed.at(GetParam().Name)));
  ReportSearch everything;
  everything.Limit = 10;
  const struct {
    const char* What;
    checker::Error Err;
  } reads[] = {
      {"the created one by ID", storage_->findByID(created.ID).Err},
      {"the updated one by ID", storage_->findByID(updated.ID).Err},
      {"by token", storage_->findByToken(created.Token).Err},
      {"latest", storage_->latest(10).Err},
      {"search", storage_->search(everything).Err},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.What);
    EXPECT_NE(read.Err.text().find("compressed document is damaged"), std::string::npos)
        << read.Err.text();
  }
}

// A document of the given targets, each failing ICMP with its route ending
// at endHop (or passing everything when endHop is empty).
std::string documentOf(const std::string& playerIP,
                       const std::vector<std::pair<std::string, std::string>>& targets) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = playerIP;
  for (const auto& [host, endHop] : targets) {
    checker::ServerCheck check;
    check.Name = "S";
    check.Host = host;
    check.Port = 27015;
    if (endHop.empty()) {
      check.ICMP = check.TCP = check.UDP = {true, 10, ""};
    } else {
      check.ICMP = {false, 0, "таймаут"};
      check.TCP = check.UDP = {false, 0, "пропущено (нет ICMP)"};
      check.ICMPTrace = {{1, endHop, "end.example", 3, false}, {2, "", "", 0, true}};
    }
    report.Servers.push_back(check);
  }
  return checker::writeReport(report);
}

// The summary rows the service hands over with a document, as the API
// computes them.
std::vector<TargetSummary> targetsOf(const std::string& document) {
  auto report = checker::readReport(document);
  EXPECT_FALSE(report.Err) << report.Err.text();
  return summariseTargets(report.Value);
}

// A summary row as the API makes it: failing targets fail ICMP with the port
// checks skipped and their route ending at endIP; passing ones pass all.
TargetSummary summaryRow(std::string reportID, std::int64_t createdMs, std::string host,
                         std::string player, std::string endIP) {
  TargetSummary row;
  row.ReportID = std::move(reportID);
  row.CreatedMs = createdMs;
  row.Host = std::move(host);
  row.Port = 27015;
  row.Player = std::move(player);
  const bool passes = endIP.empty();
  row.ICMPOK = row.TCPOK = row.UDPOK = passes;
  row.TCPRan = row.UDPRan = passes;
  if (!passes) {
    row.EndHost = "end.example";
    row.RouteHops = {endIP};
  }
  row.EndIP = std::move(endIP);
  return row;
}

// What the API hands to storage with each document: one row per target in
// order, never a player taken from the document (the storage writes the
// creating client's address), whether each check ran, the public hops of
// the route, and where each failing route ends.
TEST(TargetSummaries, ComeFromTheDocumentAlone) {
  for (const std::string playerIP : {"198.51.100.7", "2001:DB8:0::1", "not an address", ""}) {
    const auto rows =
        targetsOf(documentOf(playerIP, {{"203.0.113.10", "192.0.2.9"}, {"203.0.113.20", ""}}));
    const std::vector<TargetSummary> expected = {
        summaryRow("", 0, "203.0.113.10", "", "192.0.2.9"),
        summaryRow("", 0, "203.0.113.20", "", ""),
    };
    EXPECT_EQ(rows, expected) << playerIP;
  }

  // The route's hops: home, CGNAT and link-local addresses, silent hops and
  // text that is no address are left out; each address once, in its
  // canonical text.
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  checker::ServerCheck check;
  check.Name = "S";
  check.Host = "203.0.113.10";
  check.Port = 27015;
  check.ICMP = check.TCP = check.UDP = {true, 10, ""};
  check.ICMPTrace = {{1, "192.168.1.1", "", 1, false},
                     {2, "100.64.3.1", "", 2, false},
                     {3, "", "", 0, true},
                     {4, "2001:DB8::1", "", 4, false},
                     {5, "192.0.2.300", "", 5, false},
                     {6, "198.51.100.1", "", 6, false},
                     {7, "198.51.100.1", "", 7, false},
                     {8, "fe80::1", "", 8, false},
                     {9, "203.0.113.10", "", 9, false}};
  report.Servers = {check};
  const auto rows = summariseTargets(report);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].RouteHops,
            (std::vector<std::string>{"2001:db8::1", "198.51.100.1", "203.0.113.10"}));
  EXPECT_TRUE(rows[0].ICMPRan && rows[0].TCPRan && rows[0].UDPRan);
}

// The summaries the incident views read: written as given with the report,
// replaced with its document, found by creation time, deleted with the
// report. A row without a player address takes the creating client's.
TEST_P(StorageTest, TargetSummariesFollowTheirReport) {
  NewReport first = sampleReport(1, 1000);
  first.Document =
      documentOf("198.51.100.7", {{"203.0.113.10", "192.0.2.9"}, {"203.0.113.20", ""}});
  first.Targets = targetsOf(first.Document);
  create(first);
  NewReport second = sampleReport(2, 5000);
  second.Document = documentOf("not an address", {{"203.0.113.30", "192.0.2.1"}});
  second.Targets = targetsOf(second.Document);
  second.Targets[0].RouteHops = {"198.51.100.1", "2001:db8::1", "192.0.2.1"};
  second.Targets[0].QualityKind = "loss_up";
  second.Targets[0].LossFromIP = "198.51.100.1";
  create(second);

  auto sorted = [&](std::int64_t sinceMs) {
    auto found = storage_->targetsCreatedSince(sinceMs);
    EXPECT_FALSE(found.Err) << found.Err.text();
    std::sort(found.Value.begin(), found.Value.end(), [](const auto& a, const auto& b) {
      return std::tie(a.ReportID, a.Host) < std::tie(b.ReportID, b.Host);
    });
    return found.Value;
  };
  std::vector<TargetSummary> expected = {
      summaryRow(first.ID, 1000, "203.0.113.10", first.ClientAddress, "192.0.2.9"),
      summaryRow(first.ID, 1000, "203.0.113.20", first.ClientAddress, ""),
      summaryRow(second.ID, 5000, "203.0.113.30", second.ClientAddress, "192.0.2.1"),
  };
  expected[2].RouteHops = second.Targets[0].RouteHops;
  expected[2].QualityKind = "loss_up";
  expected[2].LossFromIP = "198.51.100.1";
  EXPECT_EQ(sorted(0), expected);

  // One target's rows: by host, port and creation time.
  auto ofTarget = [&](const char* host, std::int64_t port, std::int64_t sinceMs) {
    auto found = storage_->targetCreatedSince(host, port, sinceMs);
    EXPECT_FALSE(found.Err) << found.Err.text();
    return found.Value;
  };
  EXPECT_EQ(ofTarget("203.0.113.10", 27015, 0), std::vector<TargetSummary>{expected[0]});
  EXPECT_EQ(ofTarget("203.0.113.30", 27015, 5000), std::vector<TargetSummary>{expected[2]});
  EXPECT_TRUE(ofTarget("203.0.113.30", 27015, 5001).empty());
  EXPECT_TRUE(ofTarget("203.0.113.10", 27016, 0).empty());
  EXPECT_TRUE(ofTarget("203.0.113.1", 27015, 0).empty());

  // An update replaces the report's rows, keeps its creation time, and a row
  // without a player takes the creating address, not the updating one.
  const std::string replaced = documentOf("not an address", {{"203.0.113.40", ""}});
  std::vector<TargetSummary> replacedRows = targetsOf(replaced);
  replacedRows[0].QualityKind = "delay";  // a measurement judged since is written too
  auto updated = storage_->update(first.KeyHash, replaced, 9000, replacedRows);
  ASSERT_FALSE(updated.Err) << updated.Err.text();
  ASSERT_TRUE(updated.Value);
  std::vector<TargetSummary> afterUpdate = {
      summaryRow(first.ID, 1000, "203.0.113.40", first.ClientAddress, ""),
      expected[2],
  };
  afterUpdate[0].QualityKind = "delay";
  EXPECT_EQ(sorted(0), afterUpdate);
  auto later = sorted(1001);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ReportID, second.ID);

  auto deleted = storage_->deleteCreatedBefore(5000);
  ASSERT_FALSE(deleted.Err);
  EXPECT_EQ(deleted.Value, 1);
  auto left = sorted(0);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ReportID, second.ID);

  // What a page's comparison across players reads: a target's rows without
  // their routes, each check's outcome in its own place.
  NewReport third = sampleReport(3, 7000);
  third.Document = documentOf("198.51.100.9", {{"203.0.113.50", "192.0.2.5"}});
  third.Targets = targetsOf(third.Document);
  ASSERT_EQ(third.Targets.size(), 1u);
  TargetSummary& mixed = third.Targets[0];
  mixed.ICMPOK = mixed.UDPOK = mixed.ICMPRan = mixed.TCPRan = true;
  mixed.TCPOK = mixed.UDPRan = false;
  create(third);
  const struct {
    const char* Host;
    std::int64_t SinceMs;
    std::size_t Rows;
  } targets[] = {{"203.0.113.50", 0, 1},
                 {"203.0.113.30", 5000, 1},
                 {"203.0.113.30", 5001, 0},
                 {"203.0.113.10", 0, 0}};
  for (const auto& t : targets) {
    SCOPED_TRACE(std::string(t.Host) + " since " + std::to_string(t.SinceMs));
    auto full = storage_->targetCreatedSince(t.Host, 27015, t.SinceMs);
    auto outcomes = storage_->targetOutcomesSince(t.Host, 27015, t.SinceMs);
    ASSERT_FALSE(full.Err || outcomes.Err);
    ASSERT_EQ(full.Value.size(), t.Rows);
    for (TargetSummary& row : full.Value) {
      EXPECT_FALSE(row.EndIP.empty() && row.RouteHops.empty());  // there was a route to leave out
      row.EndIP.clear();
      row.EndHost.clear();
      row.RouteHops.clear();
    }
    EXPECT_EQ(outcomes.Value, full.Value);
  }
  auto stored = storage_->targetOutcomesSince("203.0.113.50", 27015, 0);
  ASSERT_EQ(stored.Value.size(), 1u);
  const TargetSummary& row = stored.Value[0];
  EXPECT_EQ(row.ReportID, third.ID);
  EXPECT_EQ(row.CreatedMs, 7000);
  EXPECT_EQ(row.Player, third.ClientAddress);
  EXPECT_EQ(
      std::vector<bool>({row.ICMPOK, row.TCPOK, row.UDPOK, row.ICMPRan, row.TCPRan, row.UDPRan}),
      std::vector<bool>({true, false, true, true, true, false}));
}

// Summary texts come from outside (names a resolver gave, the document's
// hosts): written by create and by update, they read back byte for byte.
TEST_P(StorageTest, SummaryTextsRoundTripByteForByte) {
  const std::string texts[] = {
      R"(it's "quoted" \ back\slash \u00e9 \n)",
      "'); DROP TABLE target_summaries; --",
      "\xd1\x83\xd0\xb7\xd0\xb5\xd0\xbb \xe8\xb7\xaf\xe7\x94\xb1 \xf0\x9f\x9b\xb0",
      "\x01\x1f\x7f\t\r\n{}[],:",
      "%s %n $1 ? :name $body$",
  };
  int n = 1;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto row = [&](const std::string& suffix) {
      TargetSummary summary = summaryRow("", 0, text + suffix, text + suffix, "192.0.2.9");
      summary.EndHost = text + suffix;
      return summary;
    };
    NewReport report = sampleReport(n++, 1000);
    report.Targets = {row("")};
    create(report);
    auto stored = [&] {
      auto found = storage_->targetsCreatedSince(0);
      EXPECT_FALSE(found.Err) << found.Err.text();
      std::erase_if(found.Value, [&](const TargetSummary& x) { return x.ReportID != report.ID; });
      return found.Value;
    };
    TargetSummary created = row("");
    created.ReportID = report.ID;
    created.CreatedMs = report.CreatedMs;
    EXPECT_EQ(stored(), std::vector<TargetSummary>{created});

    const std::vector<TargetSummary> replaced = {row(""), row("\xe2\x9c\x93")};
    auto updated = storage_->update(report.KeyHash, report.Document, 2000, replaced);
    ASSERT_FALSE(updated.Err) << updated.Err.text();
    ASSERT_TRUE(updated.Value);
    std::vector<TargetSummary> expected = replaced;
    for (auto& want : expected) {
      want.ReportID = report.ID;
      want.CreatedMs = report.CreatedMs;
    }
    auto found = stored();
    auto byHost = [](const TargetSummary& x, const TargetSummary& y) { return x.Host < y.Host; };
    std::sort(found.begin(), found.end(), byHost);
    std::sort(expected.begin(), expected.end(), byHost);
    EXPECT_EQ(found, expected);
  }
}

// A pass's updates: each adds a target and leaves the earlier rows as they
// were, some change a row in the middle, the same rows come again, the set
// shrinks. After each the stored rows are exactly the given ones.
TEST_P(StorageTest, SummaryRowsFollowEachUpdateOfAPass) {
  NewReport report = sampleReport(1, 1000);
  create(report);
  auto row = [&](std::string host, std::string endIP, std::vector<std::string> hops) {
    TargetSummary summary = summaryRow("", 0, std::move(host), "", std::move(endIP));
    summary.RouteHops = std::move(hops);
    return summary;
  };
  const TargetSummary a = row("203.0.113.1", "192.0.2.1", {"192.0.2.1"});
  const TargetSummary b = row("203.0.113.2", "", {});
  const TargetSummary c = row("203.0.113.3", "192.0.2.3", {"198.51.100.1", "192.0.2.3"});
  TargetSummary bMoved = b;
  bMoved.EndIP = "192.0.2.2";
  TargetSummary cOtherHops = c;
  cOtherHops.RouteHops = {"198.51.100.2", "192.0.2.3"};
  TargetSummary aOwnPlayer = a;
  aOwnPlayer.Player = "2001:db8::9";
  const std::vector<std::vector<TargetSummary>> steps = {
      {a},       {a, b}, {a, b, c}, {a, b, c}, {a, bMoved, c},  {a, b, c}, {a, b, cOtherHops},
      {b, a, c}, {a},    {},        {a, b},    {aOwnPlayer, b}, {a, b},
  };
  std::int64_t now = 2000;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("step " + std::to_string(n));
    auto updated = storage_->update(report.KeyHash, report.Document, now++, steps[n]);
    ASSERT_FALSE(updated.Err) << updated.Err.text();
    ASSERT_TRUE(updated.Value);
    auto found = storage_->targetsCreatedSince(0);
    ASSERT_FALSE(found.Err) << found.Err.text();
    std::vector<TargetSummary> expected;
    for (TargetSummary want : steps[n]) {
      want.ReportID = report.ID;
      want.CreatedMs = report.CreatedMs;
      if (want.Player.empty()) want.Player = report.ClientAddress;
      expected.push_back(want);
    }
    auto byHost = [](const TargetSummary& x, const TargetSummary& y) { return x.Host < y.Host; };
    std::sort(found.Value.begin(), found.Value.end(), byHost);
    std::sort(expected.begin(), expected.end(), byHost);
    EXPECT_EQ(found.Value, expected);
  }
}

// Racing updates of one report, through two stores on one database (as two
// service instances), each writer with its own document and summary set of
// its own size: afterwards the rows are exactly the set of the document that
// stayed, none left over from another writer and none twice.
TEST_P(StorageTest, ConcurrentUpdatesLeaveOneSetOfSummaryRows) {
  NewReport report = sampleReport(1, 1000);
  create(report);
  auto other = open();
  ASSERT_NE(other, nullptr);
  constexpr int kWriters = 4;
  constexpr int kUpdatesEach = 30;
  std::vector<std::string> documents;
  std::vector<std::vector<TargetSummary>> sets;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::pair<std::string, std::string>> targets;
    for (int t = 0; t <= w; ++t)
      targets.push_back({"203.0.113." + std::to_string(10 * w + t), t % 2 ? "192.0.2.9" : ""});
    documents.push_back(documentOf("198.51.100." + std::to_string(w), targets));
    sets.push_back(targetsOf(documents.back()));
  }

  std::atomic<int> errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        Storage& store = (w + i) % 2 ? *other : *storage_;
        auto updated = store.update(report.KeyHash, documents[w], 2000 + i, sets[w]);
        if (updated.Err || !updated.Value) ++errors;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(errors, 0);

  auto final = byID(report.ID);
  ASSERT_TRUE(final.has_value());
  auto winner = std::find(documents.begin(), documents.end(), final->Document);
  ASSERT_NE(winner, documents.end());
  std::vector<TargetSummary> expected = sets[winner - documents.begin()];
  for (TargetSummary& row : expected) {
    row.ReportID = report.ID;
    row.CreatedMs = report.CreatedMs;
    if (row.Player.empty()) row.Player = report.ClientAddress;  // stored as the creator's
  }
  auto rows = storage_->targetsCreatedSince(0);
  ASSERT_FALSE(rows.Err) << rows.Err.text();
  auto byHost = [](const TargetSummary& a, const TargetSummary& b) { return a.Host < b.Host; };
  std::sort(rows.Value.begin(), rows.Value.end(), byHost);
  std::sort(expected.begin(), expected.end(), byHost);
  EXPECT_EQ(rows.Value, expected);
}

// Summary rows are written in batches of several rows: a create and an
// update of a report with more targets than one batch holds (and with one
// batch's worth and one more) keep every row, in order.
TEST_P(StorageTest, EverySummaryRowOfALargeReportIsStored) {
  int n = 0;
  for (int targets : {1, 64, 65, 150}) {
    ++n;
    NewReport report = sampleReport(n, 1000 * n);
    std::vector<std::pair<std::string, std::string>> hosts;
    for (int t = 0; t < targets; ++t)
      hosts.push_back({"203.0.113." + std::to_string(t), t % 3 ? "" : "192.0.2.1"});
    report.Document = documentOf("198.51.100.9", hosts);
    report.Targets = targetsOf(report.Document);
    create(report);
    // Updated to one target less, so a row left over would show.
    hosts.pop_back();
    const std::string updated = documentOf("198.51.100.9", hosts);
    auto stored = storage_->update(report.KeyHash, updated, 5, targetsOf(updated));
    ASSERT_FALSE(stored.Err) << stored.Err.text();
    ASSERT_TRUE(stored.Value);
    auto rows = storage_->targetsCreatedSince(1000 * n);
    ASSERT_FALSE(rows.Err) << rows.Err.text();
    std::vector<TargetSummary> expected = targetsOf(updated);
    for (TargetSummary& row : expected) {
      row.ReportID = report.ID;
      row.CreatedMs = report.CreatedMs;
      if (row.Player.empty()) row.Player = report.ClientAddress;  // stored as the creator's
    }
    auto byHost = [](const TargetSummary& a, const TargetSummary& b) { return a.Host < b.Host; };
    std::sort(rows.Value.begin(), rows.Value.end(), byHost);
    std::sort(expected.begin(), expected.end(), byHost);
    EXPECT_EQ(rows.Value, expected) << targets << " targets";
  }
}

// The support list's filters, each alone and together, newest first and
// paged; values that look like SQL are only values.
TEST_P(StorageTest, SearchFiltersNewestFirst) {
  struct Made {
    int N;
    std::int64_t CreatedMs;
    std::string Client;
    std::vector<std::pair<std::string, std::string>> Targets;  // host, end hop ("" passes)
    std::vector<std::string> QualityKinds;                     // per target; "" unmeasured
  };
  const std::vector<Made> made = {
      {1, 1000, "198.51.100.7", {{"203.0.113.10", ""}}, {"good"}},
      {2, 2000, "198.51.100.7", {{"203.0.113.10", "192.0.2.9"}}, {"loss_up"}},
      {3, 3000, "198.51.7.1", {{"203.0.113.20", ""}, {"203.0.113.10", ""}}, {"delay", "too_few"}},
      {4, 4000, "192.0.2.50", {{"203.0.113.20", "192.0.2.1"}}, {"icmp_limit_only"}},
      {5, 5000, "2001:db8:5::1", {{"203.0.113.30", ""}}, {}},
  };
  for (const Made& m : made) {
    NewReport report = sampleReport(m.N, m.CreatedMs);
    report.ClientAddress = m.Client;
    report.ClientNetwork = m.Client.find(':') == std::string::npos
                               ? m.Client.substr(0, m.Client.find('.', 4)) + ".0.0/16"
                               : "2001:db8:5::/48";
    report.Document = documentOf("203.0.113.99", m.Targets);
    report.Targets = targetsOf(report.Document);
    for (std::size_t i = 0; i < m.QualityKinds.size(); ++i)
      report.Targets[i].QualityKind = m.QualityKinds[i];
    create(report);
  }
  const std::vector<std::string> lag = {"loss_up", "loss_down", "loss_both", "delay"};
  auto ids = [&](ReportSearch search) {
    auto found = storage_->search(search);
    EXPECT_FALSE(found.Err) << found.Err.text();
    std::vector<int> out;
    for (const StoredReport& r : found.Value) out.push_back(std::stoi(r.ID.substr(3, 4)));
    return out;
  };
  auto with = [](auto set) {
    ReportSearch search;
    set(search);
    return search;
  };
  struct Case {
    const char* Label;
    ReportSearch Search;
    std::vector<int> Expected;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, {5, 4, 3, 2, 1}},
      {"ID", with([](ReportSearch& s) { s.ID = sampleReport(3).ID; }), {3}},
      {"client address", with([](ReportSearch& s) { s.ClientAddress = "198.51.100.7"; }), {2, 1}},
      {"client network",
       with([](ReportSearch& s) { s.ClientNetwork = "198.51.0.0/16"; }),
       {3, 2, 1}},
      {"IPv6 network", with([](ReportSearch& s) { s.ClientNetwork = "2001:db8:5::/48"; }), {5}},
      {"target host", with([](ReportSearch& s) { s.TargetHost = "203.0.113.10"; }), {3, 2, 1}},
      {"target host and port",
       with([](ReportSearch& s) {
         s.TargetHost = "203.0.113.20";
         s.TargetPort = 27015;
       }),
       {4, 3}},
      {"target on another port",
       with([](ReportSearch& s) {
         s.TargetHost = "203.0.113.20";
         s.TargetPort = 27016;
       }),
       {}},
      {"time range",
       with([](ReportSearch& s) {
         s.FromMs = 2000;
         s.ToMs = 4000;
       }),
       {3, 2}},
      {"failing only", with([](ReportSearch& s) { s.FailingOnly = true; }), {4, 2}},
      {"failing only on one target and network",
       with([](ReportSearch& s) {
         s.FailingOnly = true;
         s.TargetHost = "203.0.113.10";
         s.ClientNetwork = "198.51.0.0/16";
       }),
       {2}},
      {"quality kinds", with([&](ReportSearch& s) { s.QualityKinds = lag; }), {3, 2}},
      {"one quality kind", with([](ReportSearch& s) { s.QualityKinds = {"too_few"}; }), {3}},
      // The kind of the searched target, not of another in the same report.
      {"quality kinds of one target",
       with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.TargetHost = "203.0.113.10";
       }),
       {2}},
      {"quality kinds of a target and port",
       with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.TargetHost = "203.0.113.20";
         s.TargetPort = 27015;
       }),
       {3}},
      {"quality kinds of a target on another port",
       with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.TargetHost = "203.0.113.20";
         s.TargetPort = 27016;
       }),
       {}},
      {"quality kinds and failing",
       with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.FailingOnly = true;
       }),
       {2}},
      {"quality kinds in a time range",
       with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.FromMs = 2500;
       }),
       {3}},
      {"a page of two", with([](ReportSearch& s) { s.Limit = 2; }), {5, 4}},
      {"the next page",
       with([](ReportSearch& s) {
         s.Limit = 2;
         s.Offset = 2;
       }),
       {3, 2}},
      {"a value shaped like SQL",
       with([](ReportSearch& s) { s.ClientAddress = "x' OR '1'='1"; }),
       {}},
      {"a kind shaped like SQL",
       with([](ReportSearch& s) {
         s.QualityKinds = {"x') OR (1=1", "good') OR ('1'='1"};
       }),
       {}},
      {"a host shaped like SQL",
       with([](ReportSearch& s) { s.TargetHost = "203.0.113.10') OR (1=1"; }),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(ids(c.Search), c.Expected);
  }
}

// The filters on the summary rows look each listed report's rows up by the
// report, never by another index: a lag search of one target probed by the
// target's index reads every row of that target per report listed (with
// 100 000 reports, minutes instead of a fraction of a second). SQLite plans
// without statistics, so its choice is fixed by the schema and the SQL.
TEST(TargetSummaries, SearchLooksEachReportsRowsUpByTheReport) {
  std::unique_ptr<StoreUnderTest> store = makeStore("SQLite");
  ASSERT_FALSE(store->error()) << store->error().text();
  ASSERT_FALSE(store->open().Err);  // the schema as the service makes it
  const std::string path = store->url().substr(std::string("sqlite:").size());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  auto plan = [&](const ReportSearch& search) {
    const SearchQuery query = searchQuery(search, "r.id", false);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), ("EXPLAIN QUERY PLAN " + query.SQL).c_str(), -1,
                                 &statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.get());
    std::vector<std::string> lines;
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
      lines.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
    sqlite3_finalize(statement);
    return lines;
  };
  const std::vector<std::string> lag = {"loss_up", "loss_down", "loss_both", "delay"};
  struct Case {
    const char* Label;
    ReportSearch Search;
    const char* Alias;  // the summary rows looked up per report
  };
  auto with = [](auto set) {
    ReportSearch search;
    set(search);
    return search;
  };
  const std::vector<Case> cases = {
      {"lag", with([&](ReportSearch& s) { s.QualityKinds = lag; }), "q"},
      {"lag on a target", with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.TargetHost = "203.0.113.10";
       }),
       "q"},
      {"lag on a target and port", with([&](ReportSearch& s) {
         s.QualityKinds = lag;
         s.TargetHost = "203.0.113.10";
         s.TargetPort = 27015;
         s.ClientNetwork = "198.51.0.0/16";
       }),
       "q"},
      {"failing on a target", with([&](ReportSearch& s) {
         s.FailingOnly = true;
         s.TargetHost = "203.0.113.10";
         s.TargetPort = 27015;
       }),
       "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::vector<std::string> lines = plan(c.Search);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    const std::string alias = c.Alias;
    EXPECT_NE(all.find("SEARCH " + alias +
                       " USING INDEX sqlite_autoindex_target_summaries_1 "
                       "(report_id=?)"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("SEARCH " + alias + " USING INDEX target_summaries_target"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("SCAN " + alias), std::string::npos) << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(storageBackends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param.Name;
                         });

}  // namespace
}  // namespace reportsvc::testing
