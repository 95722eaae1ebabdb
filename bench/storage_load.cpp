// Storage-only load: the calls one check pass makes on the report storage
// (a create after the first target, an update after each further one, each
// document one target longer; 10 targets with 15 hops each), from several
// threads against the Storage interface directly, no HTTP in between. Prints
// calls per second, p50/p99 latency and this process's peak memory (and the
// private server's, summed over its processes).
//
//   storage_load (--database URL | --temporary-postgres) [SECONDS] [THREADS]
// --temporary-postgres starts a private, durable (fsync on) PostgreSQL server
// in a temporary folder for the run and removes it afterwards.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "postgres_server.h"
#include "storage/storage.h"

using Clock = std::chrono::steady_clock;

namespace {

// Fixes both the documents made for a pass and its storage calls: one create, then up to nine
// updates.
constexpr int kTargets = 10;
constexpr int kHops = 15;
// Bounds the run whatever the machine's speed.
constexpr std::int64_t kMaxPasses = 200000;

// Builds a target from its index alone, so every run stores the same data. Only the ICMP trace is
// filled, and hop 7 is marked lost and carries nothing but its TTL.
checker::ServerCheck target(int t) {
  checker::ServerCheck check;
  check.Name = "Game server " + std::to_string(t + 1) + " (Frankfurt)";
  check.Host = "203.0.113." + std::to_string(t + 10);
  check.Port = 27015 + t;
  check.ICMP = {true, 24 + t, ""};
  check.TCP = {true, 26 + t, ""};
  // UDP fails where t % 4 is 3, so targets 3 and 7 of the ten carry an error text and zero
  // milliseconds while the others answer.
  check.UDP = {t % 4 != 3, t % 4 != 3 ? 25 + t : 0, t % 4 != 3 ? "" : "no answer within 2000 ms"};
  for (int h = 1; h <= kHops; ++h) {
    checker::HopInfo hop;
    hop.TTL = h;
    hop.Lost = h == 7;
    if (!hop.Lost) {
      hop.IP = "198.51.100." + std::to_string(h);
      hop.Host = "ae" + std::to_string(h) + ".core" + std::to_string(t) + ".fra.example.net";
      hop.Ms = 2 * h + t;
    }
    check.ICMPTrace.push_back(hop);
  }
  return check;
}

// The documents of one pass: after 1, 2, ... 10 targets.
std::vector<std::string> passDocuments() {
  // One report grows through the whole loop, so documents[t] holds targets 0 to t, not just the
  // newest one.
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-12-16 10:00:00 +0000";
  report.PlayerIP = "192.0.2.77";
  std::vector<std::string> documents;
  for (int t = 0; t < kTargets; ++t) {
    report.Servers.push_back(target(t));
    documents.push_back(checker::writeReport(report));
  }
  return documents;
}

// Joins four zero-padded groups of 16 hex digits. The first 32 digits are a and b themselves, so
// different pairs give different texts; the products wrap modulo 2^64 and only fill the rest.
std::string hex64(std::uint64_t a, std::uint64_t b) {
  char text[65];
  std::snprintf(text, sizeof text, "%016llx%016llx%016llx%016llx",
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(a * 0x9e3779b97f4a7c15ULL),
                static_cast<unsigned long long>(b * 0xc2b2ae3d27d4eb4fULL));
  return text;
}

// Each thread writes only to its own Worker, so recording needs no lock; main merges them after
// the threads are joined.
struct Worker {
  std::vector<double> Micros;
  std::int64_t Failed = 0;
};

// Wall-clock time for the stored timestamps; latencies use the steady clock, which clock
// adjustments do not move.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Expects ascending input and picks an existing value without interpolating. With 200 values and p
// = 0.99, 0.99 * 199 = 197.01 gives index 197.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

int usage() {
  std::fprintf(stderr,
               "usage: storage_load (--database URL | --temporary-postgres) [SECONDS] [THREADS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string url;
  // Index of the first optional argument: 2 after --temporary-postgres, 3 after --database and its
  // URL.
  int next = 2;
  // Declared before the storage is opened, so on return the storage is destroyed first and the
  // server after it.
  std::unique_ptr<reportsvc::testing::PostgresServer> server;
  if (std::strcmp(argv[1], "--temporary-postgres") == 0) {
    server = std::make_unique<reportsvc::testing::PostgresServer>(/*durable=*/true);
    if (server->startError()) {
      std::fprintf(stderr, "%s\n", server->startError().text().c_str());
      return 1;
    }
    auto made = server->createDatabase();
    if (made.Err) {
      std::fprintf(stderr, "%s\n", made.Err.text().c_str());
      return 1;
    }
    url = made.Value;
  } else if (std::strcmp(argv[1], "--database") == 0 && argc >= 3) {
    url = argv[2];
    next = 3;
  } else {
    return usage();
  }
  int seconds = argc > next ? std::atoi(argv[next]) : 10;
  int threads = argc > next + 1 ? std::atoi(argv[next + 1]) : 8;
  // atoi turns text that is not a number into 0, so this check rejects it along with zero and
  // negative values.
  if (seconds <= 0 || threads <= 0) return usage();

  auto opened = reportsvc::openStorage(url);
  if (opened.Err) {
    std::fprintf(stderr, "%s\n", opened.Err.text().c_str());
    return 1;
  }
  reportsvc::Storage& storage = *opened.Value;
  const std::vector<std::string> documents = passDocuments();
  // The service computes the summary rows before it calls storage; here they
  // are made once, so only storage is timed.
  std::vector<std::vector<reportsvc::TargetSummary>> targets;
  // Keeps the order of documents: targets[i] must stay the summary of documents[i], because the
  // calls below use one index for both.
  for (const std::string& document : documents)
    targets.push_back(reportsvc::summariseTargets(checker::readReport(document).Value));

  // Sized in full before any thread starts, since the threads hold references to its elements and
  // growing it would invalidate them.
  std::vector<Worker> workers(static_cast<std::size_t>(threads));
  std::atomic<std::int64_t> passes{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  auto started = Clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    // w is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the joins below.
    pool.emplace_back([&, w] {
      Worker& worker = workers[static_cast<std::size_t>(w)];
      std::uint64_t sequence = 0;
      // Measures just the call passed in, not the preparation around it. A failed call still adds
      // its latency and is counted in Failed as well.
      auto timed = [&](auto&& call) {
        auto t0 = Clock::now();
        bool ok = call();
        worker.Micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok) ++worker.Failed;
      };
      // The counter is shared by all threads and compared before its increment, so at most 200000
      // passes start in total. The clock is tested first, so a thread that is out of time takes no
      // number.
      while (Clock::now() < end && passes++ < kMaxPasses) {
        ++sequence;
        char id[16];
        // The remainder has a fixed width and the quotient is appended next, so IDs do not repeat
        // within a thread. Thread 3 at sequence 100001 gets "L0300001" and then "1", that is
        // "L03000011".
        std::snprintf(id, sizeof id, "L%02d%05llu", w % 100,
                      static_cast<unsigned long long>(sequence % 100000));
        reportsvc::NewReport report;
        report.ID = id + std::to_string(sequence / 100000);
        // The 40 digits kept include the thread and sequence numbers in full (32 digits), so
        // cutting the text does not make two tokens of a run equal.
        report.Token = "load-" + hex64(static_cast<std::uint64_t>(w), sequence).substr(0, 40);
        // The updates below find the report by this value, so it must be different for each pass
        // of each thread.
        report.KeyHash = hex64(sequence, static_cast<std::uint64_t>(w) + 7777);
        report.ClientAddress = "192.0.2.77";
        report.CreatedMs = nowMs();
        report.Document = documents[0];
        report.Targets = targets[0];
        timed([&] {
          auto created = storage.create(report);
          return !created.Err && created.Value == reportsvc::CreateOutcome::Created;
        });
        // Starts at 1 because the create already stored documents[0]. The deadline is tested
        // before each update, so a pass may stop partway, but a call already begun runs to its
        // end.
        for (int t = 1; t < kTargets && Clock::now() < end; ++t) {
          timed([&] {
            auto updated = storage.update(report.KeyHash, documents[t], nowMs(), targets[t]);
            return !updated.Err && updated.Value;
          });
        }
      }
    });
  }
  // The database server's peak, sampled while the load runs.
  std::atomic<bool> running{true};
  // A plain long is enough: only the sampler writes it, and main reads it after joining that
  // thread.
  long serverPeakKiB = 0;
  std::thread sampler([&] {
    // Without a private server the loop ends at once and the peak stays 0. With one, a peak
    // shorter than the 250 ms between samples can be missed.
    while (server && running) {
      serverPeakKiB = std::max(serverPeakKiB, server->memoryKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  for (auto& thread : pool) thread.join();
  // Cleared only after the workers have finished, so sampling covers the whole load; the sampler
  // could not be joined while the flag is still set.
  running = false;
  sampler.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  std::vector<double> all;
  std::int64_t failed = 0;
  for (auto& worker : workers) {
    all.insert(all.end(), worker.Micros.begin(), worker.Micros.end());
    failed += worker.Failed;
  }
  // percentile indexes straight into this vector, so the merged latencies must be sorted before
  // they are printed.
  std::sort(all.begin(), all.end());
  // Linux gives ru_maxrss in KiB, hence the division by 1024 for MiB below; the latencies are in
  // microseconds and are divided by 1000 for milliseconds.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "storage-only load (%s), %d threads, %.1f s: %zu calls (creates + updates, document "
      "%zu..%zu bytes), %.0f calls/s, p50 %.2f ms, p99 %.2f ms, failed %lld, peak memory of "
      "this process %ld MiB",
      url.rfind("sqlite:", 0) == 0 ? "SQLite" : "PostgreSQL", threads, elapsed, all.size(),
      documents.front().size(), documents.back().size(), static_cast<double>(all.size()) / elapsed,
      percentile(all, 0.50) / 1000, percentile(all, 0.99) / 1000, static_cast<long long>(failed),
      usage.ru_maxrss / 1024);
  if (server) std::printf(", of the PostgreSQL server %ld MiB (PSS)", serverPeakKiB / 1024);
  std::printf("\n");
  // A single failed create or update makes the exit status 1, so a script can notice it without
  // parsing the output.
  return failed == 0 ? 0 : 1;
}
