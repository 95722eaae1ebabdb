// Time of the incidents query (the window's target summaries read from the
// storage and counted: latest report per player, hops with the players
// passing them, bins over time) with many stored reports: it should follow
// the window, not the whole store. Fills the store with REPORTS reports of 3
// targets spread over SPAN hours (30 days by default) from as many client
// networks as there are reports / 4, then times the query for a one-hour
// window (and, for comparison, a day and a whole-store scan through the same
// call). The goal, printed with the figures: a one-hour window under 50 ms.
// It also times creates made on top of the filled store, so runs at 100 000
// and 1 000 000 reports show whether a create's cost grows with the store.
// Run again on a store it filled with the same REPORTS and SPAN, it skips
// the fill and times the same queries (the earlier runs' timed creates stay
// in the window and count); a store of other parameters is emptied and
// filled again.
//
//   incidents_query (--database URL | --temporary-postgres) [REPORTS [SPAN]]
// --temporary-postgres starts a private PostgreSQL server for the run (fsync
// off while filling is not used: the server is the durable one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/metrics.h"
#include "diagnosis/network_of.h"
#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "postgres_server.h"
#include "storage/storage.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kNow = 1'773'480'000'000;
constexpr double kGoalMs = 50;
constexpr int kTimedCreates = 500;
// Writers filling the store at once, as a busy service's uploads do: the
// durable commit takes each batch of them together, so a million reports
// fill in minutes rather than the better part of an hour.
constexpr int kFillWriters = 16;

// A client network per four reports, each a /24 of its own.
std::string clientOf(int n) {
  const int player = n / 4;
  return std::to_string(11 + player / 65536 % 200) + "." + std::to_string(player / 256 % 256) +
         "." + std::to_string(player % 256) + ".9";
}

std::string documentFor(int n) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = "198.51." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250);
  for (int t = 0; t < 3; ++t) {
    checker::ServerCheck check;
    check.Name = "Game " + std::to_string(t);
    check.Host = "203.0.113." + std::to_string(10 + t);
    check.Port = 27015;
    const bool fails = n % 7 == t;
    check.ICMP = {!fails, fails ? 0 : 20, fails ? "таймаут" : ""};
    check.TCP = check.UDP = fails ? checker::ProtoResult{false, 0, "пропущено (нет ICMP)"}
                                  : checker::ProtoResult{true, 22, ""};
    for (int h = 1; h <= 8; ++h) {
      const bool past = fails && h > 5;
      checker::HopInfo hop{h, past ? "" : "192.0.2." + std::to_string(h * 10 + n % 5),
                           past ? "" : "hop" + std::to_string(h) + ".example", past ? 0 : 2 * h,
                           past};
      check.ICMPTrace.push_back(hop);
    }
    report.Servers.push_back(check);
  }
  return checker::writeReport(report);
}

// Report n as the service would store it; series keeps the IDs of one
// batch apart from another's.
reportsvc::NewReport newReport(char series, int n, std::int64_t createdMs) {
  char id[16];
  std::snprintf(id, sizeof id, "%c%07d", series, n);
  reportsvc::NewReport report;
  report.ID = id;
  report.KeyHash = std::string("k") + id;
  report.Token = std::string("t") + id;
  report.Document = documentFor(n);
  report.Targets = reportsvc::summariseTargets(checker::readReport(report.Document).Value);
  report.ClientAddress = clientOf(n);
  report.ClientNetwork = reportsvc::networkOf(report.ClientAddress);
  report.CreatedMs = createdMs;
  return report;
}

// The query's time in ms, or a negative number when the storage refused it
// (PostgreSQL's statement time limit on a whole-store window).
double timeQuery(reportsvc::Storage& storage, const reportsvc::IncidentSettings& window,
                 std::size_t& rows) {
  const auto start = Clock::now();
  auto found = reportsvc::currentIncidents(storage, window, kNow);
  const auto end = Clock::now();
  if (found.Err) {
    std::fprintf(stderr, "%s\n", found.Err.text().c_str());
    return -1;
  }
  rows = 0;
  for (const auto& t : found.Value.Targets) rows += static_cast<std::size_t>(t.Reports);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: incidents_query (--database URL | --temporary-postgres) [REPORTS]\n");
    return 2;
  }
  std::string url;
  int next = 2;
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
    return 2;
  }
  const int reports = argc > next ? std::atoi(argv[next]) : 100000;
  const std::int64_t spanHours = argc > next + 1 ? std::atoll(argv[next + 1]) : 30 * 24;
  if (reports <= 0 || spanHours <= 0) return 2;
  const std::int64_t kSpanMs = spanHours * 60 * 60 * 1000;

  auto opened = reportsvc::openStorage(url);
  if (opened.Err) {
    std::fprintf(stderr, "%s\n", opened.Err.text().c_str());
    return 1;
  }
  reportsvc::Storage& storage = *opened.Value;

  // A store this program filled before is timed as it stands, so the
  // queries can be timed again on a quiet machine without the fill; but
  // only one of these parameters: its first and last reports where and
  // when this fill puts them, none past them, and sampled ones between as
  // this fill writes them. Any other store is emptied and filled again.
  auto createdAt = [&](int n) { return kNow - kSpanMs + kSpanMs * n / reports; };
  auto idOf = [](int n) {
    char id[16];
    std::snprintf(id, sizeof id, "B%07d", n);
    return std::string(id);
  };
  std::string unlike;  // why the store is not this fill's; empty when it is
  bool empty = true;
  for (int n : {0, reports / 3, reports / 2, reports - 1, reports}) {
    auto stored = storage.findByID(idOf(n));
    if (stored.Err) {
      std::fprintf(stderr, "%s\n", stored.Err.text().c_str());
      return 1;
    }
    if (stored.Value) empty = false;
    if (n == reports) {
      if (stored.Value) unlike = "it holds more reports";
    } else if (!stored.Value) {
      unlike = "report " + idOf(n) + " is missing";
    } else if (stored.Value->CreatedMs != createdAt(n)) {
      unlike = "report " + idOf(n) + " was created at another time (another span)";
    } else if (stored.Value->Document != documentFor(n) ||
               stored.Value->ClientAddress != clientOf(n)) {
      unlike = "report " + idOf(n) + " is not this fill's";
    }
  }
  if (!empty && !unlike.empty()) {
    std::printf("the store holds another fill (%s): emptied and filled again\n", unlike.c_str());
    auto gone = storage.deleteCreatedBefore(std::numeric_limits<std::int64_t>::max());
    if (gone.Err) {
      std::fprintf(stderr, "%s\n", gone.Err.text().c_str());
      return 1;
    }
  }
  if (unlike.empty()) {
    std::printf("the store already holds these %d reports over %lld h: not filled again\n", reports,
                static_cast<long long>(spanHours));
  } else {
    // Each writer its own share of the numbers.
    const auto fillStart = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kFillWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = w; n < reports; n += kFillWriters) {
          const reportsvc::NewReport report = newReport('B', n, createdAt(n));
          auto created = storage.create(report);
          if (created.Err) {
            std::fprintf(stderr, "%s\n", created.Err.text().c_str());
            std::exit(1);
          }
        }
      });
    }
    for (auto& writer : writers) writer.join();
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    std::printf("stored %d reports (%d target rows) over %lld h in %.1f s\n", reports, 3 * reports,
                static_cast<long long>(spanHours), fillSeconds);
  }

  reportsvc::IncidentSettings window;
  window.MinPlayers = 5;
  window.Servers = {{"Game", "203.0.113.10", {27015}},
                    {"Game", "203.0.113.11", {27015}},
                    {"Game", "203.0.113.12", {27015}}};
  for (std::int64_t minutes : {60LL, 24LL * 60, 31LL * 24 * 60}) {
    window.WindowMs = minutes * 60 * 1000;
    std::vector<double> times;
    std::size_t rows = 0;
    for (int i = 0; i < 7; ++i) times.push_back(timeQuery(storage, window, rows));
    std::sort(times.begin(), times.end());
    if (times.front() < 0) {
      std::printf("window %6lld min: refused by the storage\n", static_cast<long long>(minutes));
      continue;
    }
    std::printf("window %6lld min: %7zu target rows, median %.2f ms, max %.2f ms\n",
                static_cast<long long>(minutes), rows, times[times.size() / 2], times.back());
    if (minutes == 60)
      std::printf("goal: one-hour window under %.0f ms: %s (median %.2f ms)\n", kGoalMs,
                  times[times.size() / 2] < kGoalMs ? "met" : "NOT met", times[times.size() / 2]);
    // How much of it is reading the rows alone.
    std::vector<double> reads;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      auto read = storage.targetsCreatedSince(kNow - minutes * 60 * 1000);
      reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (read.Err) break;
    }
    std::sort(reads.begin(), reads.end());
    std::printf("  of which reading the rows: median %.2f ms\n", reads[reads.size() / 2]);
  }

  // The first series of IDs no earlier run has used.
  char series = 'C';
  for (;; ++series) {
    auto used = storage.findByID(std::string(1, series) + "0000000");
    if (used.Err || !used.Value || series == 'Z') break;
  }
  // The create path on top of everything stored: one writer, as a quiet
  // service sees it, so each time is the storage's own and not a queue's.
  {
    std::vector<double> times;
    for (int n = 0; n < kTimedCreates; ++n) {
      const reportsvc::NewReport report = newReport(series, n, kNow);
      const auto start = Clock::now();
      auto created = storage.create(report);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (created.Err) {
        std::fprintf(stderr, "%s\n", created.Err.text().c_str());
        return 1;
      }
    }
    std::sort(times.begin(), times.end());
    std::printf("create with %d stored: %d creates, median %.2f ms, p99 %.2f ms\n", reports,
                kTimedCreates, times[times.size() / 2], times[times.size() * 99 / 100]);
  }
  return 0;
}
