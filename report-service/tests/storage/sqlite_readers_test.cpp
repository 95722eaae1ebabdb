// The embedded storage's reads on connections of their own: a read answers
// while a group commit is held before its COMMIT, and sees the last commit
// only; reads beside writers see whole writes; a database in memory still
// reads its own writes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/schema.h"
#include "storage/sqlite_storage.h"

namespace reportsvc::testing {
namespace {

using namespace std::chrono_literals;

// Bounds every wait on another thread: far beyond what the work takes, it
// only ends a test that would otherwise hang.
constexpr auto kHangBound = 30s;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sqlite-readers-XXXXXX");
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Stops the storage's group commit before its COMMIT once armed, until
// released: the writer then holds the write lock and its uncommitted rows.
class CommitGate {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void hold() {
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, entered_ = false, released_ = false;
};

// Sets a flag another thread waits for, with the bound.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

TargetSummary target(std::string host, std::int64_t port) {
  TargetSummary t;
  t.Host = std::move(host);
  t.Port = port;
  t.ICMPOK = t.TCPOK = t.UDPOK = true;
  return t;
}

NewReport sampleReport(const std::string& document, std::vector<TargetSummary> targets) {
  NewReport report;
  report.ID = "RDR0001Q";
  report.Token = "tok-readers-Zx9_aQ3-vL2wN8pR5tY7uK4e";
  report.KeyHash = std::string(64, 'b');
  report.Document = document;
  report.ClientAddress = "198.51.100.7";
  report.ClientNetwork = "198.51.100.0/24";
  report.CreatedMs = 1'700'000'000'000;
  report.Targets = std::move(targets);
  return report;
}

std::unique_ptr<Storage> openOn(const std::string& path, std::size_t readers,
                                SQLiteHooks hooks = {}) {
  auto opened = openSQLiteStorage(path, schemaMigrations(), readers, std::move(hooks));
  EXPECT_FALSE(opened.Err) << opened.Err.text();
  return std::move(opened.Value);
}

// Every kind of read the storage offers, each giving the documents or the
// target hosts it saw, or its error.
struct Read {
  const char* Label;
  std::function<checker::Result<std::vector<std::string>>(Storage&)> Run;
};

template <class Rows, class Field>
checker::Result<std::vector<std::string>> fieldsOf(const checker::Result<Rows>& rows, Field field) {
  checker::Result<std::vector<std::string>> out;
  out.Err = rows.Err;
  for (const auto& row : rows.Value) out.Value.push_back(row.*field);
  return out;
}

std::vector<Read> everyRead(const NewReport& r) {
  const NewReport report = r;
  auto one = [](const checker::Result<std::optional<StoredReport>>& found) {
    checker::Result<std::vector<std::string>> out;
    out.Err = found.Err;
    if (found.Value) out.Value.push_back(found.Value->Document);
    return out;
  };
  return {
      {"by token", [report, one](Storage& s) { return one(s.findByToken(report.Token)); }},
      {"by id", [report, one](Storage& s) { return one(s.findByID(report.ID)); }},
      {"latest", [](Storage& s) { return fieldsOf(s.latest(5), &StoredReport::Document); }},
      {"search",
       [report](Storage& s) {
         ReportSearch search;
         search.ClientAddress = report.ClientAddress;
         return fieldsOf(s.search(search), &StoredReport::Document);
       }},
      {"summaries since",
       [](Storage& s) { return fieldsOf(s.targetsCreatedSince(0), &TargetSummary::Host); }},
      {"summaries of a target",
       [](Storage& s) {
         return fieldsOf(s.targetCreatedSince("old.example", 27015, 0), &TargetSummary::Host);
       }},
      {"ping",
       [](Storage& s) {
         checker::Result<std::vector<std::string>> out;
         out.Err = s.ping();
         return out;
       }},
  };
}

// While an update's group commit is held before its COMMIT (the moment its
// sync would take), every read answers, and answers with the last commit:
// the held update's document and rows are not seen until it commits.
TEST(SQLiteReaders, ReadsAnswerWhileACommitIsHeldAndSeeOnlyTheLastCommit) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  CommitGate gate;
  auto storage =
      openOn(folder.path() + "/reports.db", 2, SQLiteHooks{.BeforeCommit = [&] { gate.hold(); }});
  ASSERT_NE(storage, nullptr);
  const NewReport report = sampleReport(R"({"version":"old"})",
                                        {target("old.example", 27015), target("old.example", 1)});
  ASSERT_EQ(storage->create(report).Value, CreateOutcome::Created);

  gate.arm();
  checker::Result<bool> updated;
  const std::vector<TargetSummary> newTargets = {target("new.example", 27015)};
  std::jthread writer([&] {
    updated =
        storage->update(report.KeyHash, R"({"version":"new"})", 1'700'000'000'500, newTargets);
  });
  struct ReleaseOnExit {
    CommitGate& Gate;
    ~ReleaseOnExit() { Gate.release(); }
  };
  // What the reader uses comes before it, and the gate's release after it:
  // on every way out the gate opens first, then the threads are joined.
  const std::vector<Read> reads = everyRead(report);
  std::vector<checker::Result<std::vector<std::string>>> seen;
  Signal readsDone;
  std::optional<std::jthread> reader;
  ReleaseOnExit releaseOnExit{gate};
  ASSERT_TRUE(gate.waitUntilHeld()) << "the update's commit never began";

  reader.emplace([&] {
    for (const Read& read : reads) seen.push_back(read.Run(*storage));
    readsDone.set();
  });
  ASSERT_TRUE(readsDone.wait()) << "the reads waited for the held commit";

  const std::vector<std::vector<std::string>> expected = {
      {report.Document},
      {report.Document},
      {report.Document},
      {report.Document},
      {"old.example", "old.example"},
      {"old.example"},
      {},
  };
  ASSERT_EQ(seen.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].Label);
    EXPECT_FALSE(seen[i].Err) << seen[i].Err.text();
    EXPECT_EQ(seen[i].Value, expected[i]);
  }

  gate.release();
  writer.join();
  ASSERT_FALSE(updated.Err) << updated.Err.text();
  EXPECT_TRUE(updated.Value);
  auto after = storage->findByToken(report.Token);
  ASSERT_TRUE(after.Value.has_value());
  EXPECT_EQ(after.Value->Document, R"({"version":"new"})");
  auto rows = storage->targetsCreatedSince(0);
  ASSERT_EQ(rows.Value.size(), 1u);
  EXPECT_EQ(rows.Value[0].Host, "new.example");
}

// Writers replace one report, each with a document and a set of target rows
// of its own (of different sizes), while more readers than read connections
// read it: each read sees one write whole (one writer's document, or all
// the rows of one writer and no other's), never a mix or a part.
TEST(SQLiteReaders, ReadsBesideWritersSeeWholeWrites) {
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  auto storage = openOn(folder.path() + "/reports.db", 2);
  ASSERT_NE(storage, nullptr);
  constexpr int kWriters = 3, kUpdatesEach = 30, kReaders = 4;

  std::vector<std::string> documents;
  std::vector<std::vector<TargetSummary>> targets;
  for (int w = 0; w <= kWriters; ++w) {  // the last one is the first create
    documents.push_back(R"({"writer":)" + std::to_string(w) + R"(,"fill":")" +
                        std::string(16 * 1024, static_cast<char>('a' + w)) + "\"}");
    targets.emplace_back();
    for (int t = 0; t < w + 2; ++t)
      targets.back().push_back(target("w" + std::to_string(w) + ".example", 27015 + t));
  }
  const std::set<std::string> wholeDocuments(documents.begin(), documents.end());
  const NewReport report = sampleReport(documents[kWriters], targets[kWriters]);
  ASSERT_EQ(storage->create(report).Value, CreateOutcome::Created);

  std::atomic<bool> writing{true};
  std::atomic<int> errors{0}, torn{0}, reads{0};
  auto checkDocument = [&](const std::string& document) {
    if (!wholeDocuments.count(document)) ++torn;
  };
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (writing) {
        ++reads;
        switch (r % 3) {
          case 0: {
            auto found = storage->findByToken(report.Token);
            if (found.Err || !found.Value)
              ++errors;
            else
              checkDocument(found.Value->Document);
            break;
          }
          case 1: {
            ReportSearch search;
            search.ID = report.ID;
            auto found = storage->search(search);
            if (found.Err || found.Value.size() != 1)
              ++errors;
            else
              checkDocument(found.Value[0].Document);
            break;
          }
          default: {
            // The rows of one write: one writer's host, as many as it wrote.
            auto rows = storage->targetsCreatedSince(0);
            if (rows.Err) {
              ++errors;
              break;
            }
            const std::string host = rows.Value.empty() ? "" : rows.Value[0].Host;
            const int writer = host.size() > 1 ? host[1] - '0' : -1;
            bool whole = writer >= 0 && writer <= kWriters &&
                         rows.Value.size() == targets[static_cast<std::size_t>(writer)].size();
            for (const TargetSummary& row : rows.Value) whole = whole && row.Host == host;
            if (!whole) ++torn;
          }
        }
      }
    });
  }
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kUpdatesEach; ++i) {
          auto updated =
              storage->update(report.KeyHash, documents[static_cast<std::size_t>(w)],
                              1'700'000'001'000 + i, targets[static_cast<std::size_t>(w)]);
          if (updated.Err || !updated.Value) ++errors;
        }
      });
    }
  }
  writing = false;
  readers.clear();

  EXPECT_EQ(errors, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

// A database in memory is the writer's connection's alone: reads stay on it
// and see what it wrote.
TEST(SQLiteReaders, DatabaseInMemoryReadsItsOwnWrites) {
  auto opened = openStorage("sqlite::memory:");
  ASSERT_FALSE(opened.Err) << opened.Err.text();
  Storage& storage = *opened.Value;
  const NewReport report = sampleReport(R"({"in":"memory"})", {target("old.example", 27015)});
  ASSERT_EQ(storage.create(report).Value, CreateOutcome::Created);
  const std::vector<Read> reads = everyRead(report);
  const std::vector<std::vector<std::string>> expected = {
      {report.Document},
      {report.Document},
      {report.Document},
      {report.Document},
      {"old.example"},
      {"old.example"},
      {},
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].Label);
    auto seen = reads[i].Run(storage);
    EXPECT_FALSE(seen.Err) << seen.Err.text();
    EXPECT_EQ(seen.Value, expected[i]);
  }
}

}  // namespace
}  // namespace reportsvc::testing
