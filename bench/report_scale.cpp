// The report service at the size of an outage hour: a store of many failing
// reports, all created within the last hour, and the support views that
// read that hour. Three commands, driven by bench/report-scale and
// bench/report-outage:
//
//   report_scale fill URL COUNT
//     Brings the store at URL (sqlite:PATH or postgresql://...) to COUNT
//     reports through the storage's own create (so whatever a create keeps
//     beside a report is built too), 16 writers at once. Report n checks
//     two targets: 203.0.113.10:27015, failing for three reports in four
//     (the echo requests lost, the route ending at one of five hops), and
//     203.0.113.11:27015, passing; each report comes from a /24 of its own.
//     Each is created at the wall clock of its fill, since the service
//     reads the hour before its own clock. A store it filled before is
//     reused only if it holds exactly this layout (sampled reports compared
//     with what the fill would write), its first COUNT reports and no more,
//     and its oldest report is recent enough (kFreshMs) for the whole store
//     to stay in the hour while it is timed; a smaller one is grown, any
//     other emptied and filled again. Prints the page token of a failing
//     report.
//
//   report_scale views PORT TARGET COUNT
//     COUNT GETs of TARGET one after another on one kept-alive connection:
//     "median p90 max bytes" in ms. REPORT_SCALE_AUTH is sent as the
//     Authorization header, REPORT_SCALE_SAVE=FILE keeps the last body.
//
//   report_scale outage PORT SECONDS NETWORKS WRITERS PAUSE_MS TOKEN
//     WRITERS connections make checkers' passes (a create after the first
//     target, then an update per target, three targets, the first failing),
//     each pass from the next of NETWORKS client networks named in
//     X-Forwarded-For (the service must trust 127.0.0.1 as its proxy), with
//     PAUSE_MS between passes; meanwhile two support staff view the page
//     of TOKEN every 100 ms, one the incidents view every second, and a
//     scraper reads /metrics every second (REPORT_SCALE_AUTH as for views).
//     One line per kind of request: count, p50, p99, max, refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/network_of.h"
#include "diagnosis/target_summary.h"
#include "formats/records.h"
#include "http_exchange.h"
#include "storage/identifiers.h"
#include "storage/storage.h"

using Clock = std::chrono::steady_clock;

namespace {

// The fill's layout: its IDs begin with this letter. Change it with the
// documents below, so an older store is never taken for this one.
constexpr char kSeries = 'S';
constexpr int kFillWriters = 16;
// A reused store's oldest report is at most this old: the timed views
// that follow have a quarter of an hour before it leaves the hour.
constexpr std::int64_t kFreshMs = 45 * 60 * 1000;

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string idOf(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "%c%07d", kSeries, n);
  return id;
}

// 43 base64url characters, as the service's own tokens.
std::string tokenOf(int n) {
  char token[64];
  std::snprintf(token, sizeof token, "scaletoken%033d", n);
  return token;
}

// A /24 of its own per report (addresses that are only text here: nothing
// is ever sent to them).
std::string clientOf(int n) {
  return std::to_string(11 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
         std::to_string(n % 256) + ".9";
}

bool failsAt(int n) {
  return n % 4 != 0;
}

checker::ServerCheck checkOf(const std::string& host, bool fails, int variant) {
  checker::ServerCheck check;
  check.Name = "Game " + host;
  check.Host = host;
  check.Port = 27015;
  check.ICMP = {!fails, fails ? 0 : 20, fails ? "таймаут" : ""};
  check.TCP = check.UDP = fails ? checker::ProtoResult{false, 0, "пропущено (нет ICMP)"}
                                : checker::ProtoResult{true, 22, ""};
  for (int h = 1; h <= 8; ++h) {
    const bool past = fails && h > 5;
    checker::HopInfo hop{h, past ? "" : "192.0.2." + std::to_string(h * 10 + variant % 5),
                         past ? "" : "hop" + std::to_string(h) + ".example", past ? 0 : 2 * h,
                         past};
    check.ICMPTrace.push_back(hop);
  }
  return check;
}

std::string documentFor(int n) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = clientOf(n);
  report.Servers.push_back(checkOf("203.0.113.10", failsAt(n), n));
  report.Servers.push_back(checkOf("203.0.113.11", false, n));
  return checker::writeReport(report);
}

reportsvc::NewReport newReport(int n) {
  reportsvc::NewReport report;
  report.ID = idOf(n);
  report.KeyHash = reportsvc::sha256Hex("scale key " + report.ID);
  report.Token = tokenOf(n);
  report.Document = documentFor(n);
  report.Targets = reportsvc::summariseTargets(checker::readReport(report.Document).Value);
  report.ClientAddress = clientOf(n);
  report.ClientNetwork = reportsvc::networkOf(report.ClientAddress);
  report.CreatedMs = wallMs();
  return report;
}

int fail(const checker::Error& error) {
  std::fprintf(stderr, "report_scale: %s\n", error.text().c_str());
  return 1;
}

// Whether report n is stored; nothing when the storage failed.
std::optional<bool> has(reportsvc::Storage& storage, int n) {
  auto found = storage.findByID(idOf(n));
  if (found.Err) return std::nullopt;
  return found.Value.has_value();
}

int fill(const std::string& url, int count) {
  auto opened = reportsvc::openStorage(url, kFillWriters);
  if (opened.Err) return fail(opened.Err);
  reportsvc::Storage& storage = *opened.Value;

  // How many of this layout's reports the store holds: the first missing
  // one, found by halving (a fill adds them in order, 16 at a time).
  auto first = storage.findByID(idOf(0));
  if (first.Err) return fail(first.Err);
  int held = 0;
  std::string why;
  if (first.Value) {
    int low = 1, high = count + 1;  // held is in [low, high]
    while (low < high) {
      const int middle = low + (high - low) / 2;
      auto there = has(storage, middle);
      if (!there) return fail(checker::Error::make("the storage failed"));
      if (*there)
        low = middle + 1;
      else
        high = middle;
    }
    held = low;
    if (first.Value->CreatedMs < wallMs() - kFreshMs) why = "its oldest report is too old";
    if (held > count) why = "it holds more than " + std::to_string(count) + " reports";
    // The layout: sampled reports as this fill writes them, and no hole
    // an interrupted fill left.
    for (int n : {0, held / 3, held / 2, held - 1}) {
      auto stored = storage.findByID(idOf(n));
      if (stored.Err) return fail(stored.Err);
      if (!stored.Value || stored.Value->Document != documentFor(n) ||
          stored.Value->ClientAddress != clientOf(n) || stored.Value->Token != tokenOf(n))
        why = "report " + idOf(n) + " is not this fill's";
    }
    if (!why.empty()) {
      std::printf("the store is not reused (%s): emptied and filled again\n", why.c_str());
      auto gone = storage.deleteCreatedBefore(wallMs() + 1);
      if (gone.Err) return fail(gone.Err);
      held = 0;
    }
  }
  if (held == count) {
    std::printf("the store already holds these %d reports (oldest %.0f s old): reused\n", count,
                (wallMs() - first.Value->CreatedMs) / 1000.0);
  } else {
    const auto start = Clock::now();
    std::atomic<int> next{held};
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kFillWriters; ++w) {
      writers.emplace_back([&] {
        for (int n = next++; n < count && !failed; n = next++) {
          auto created = storage.create(newReport(n));
          if (created.Err) {
            std::fprintf(stderr, "report_scale: %s\n", created.Err.text().c_str());
            failed = true;
          }
        }
      });
    }
    for (auto& writer : writers) writer.join();
    if (failed) return 1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("filled %d reports (%d to %d) in %.1f s, %.0f a second\n", count - held, held,
                count, seconds, (count - held) / seconds);
  }
  std::printf("token %s\n", tokenOf(1).c_str());
  return 0;
}

std::string authHeader() {
  const char* auth = std::getenv("REPORT_SCALE_AUTH");
  return auth ? std::string("Authorization: ") + auth + "\r\n" : "";
}

double at(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5)];
}

int views(int port, const std::string& target, int count) {
  const std::string get = bench::httpRequest("GET", target, "", authHeader());
  int fd = bench::connectTo(port);
  if (fd < 0) return 1;
  std::vector<double> ms;
  std::string body;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    const int status = bench::exchange(fd, get, body);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (status != 200) {
      std::fprintf(stderr, "report_scale: GET %s answered %d\n", target.c_str(), status);
      close(fd);
      return 1;
    }
  }
  close(fd);
  if (const char* save = std::getenv("REPORT_SCALE_SAVE")) {
    FILE* file = std::fopen(save, "wb");
    if (!file || std::fwrite(body.data(), 1, body.size(), file) != body.size() ||
        std::fclose(file) != 0)
      return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %.2f %.2f %zu\n", at(ms, 0.5), at(ms, 0.9), ms.back(), body.size());
  return 0;
}

// Latencies of one kind of request, and the answers other than 200.
struct Kind {
  std::mutex Mutex;
  std::vector<double> Ms;
  std::map<int, long> Refused;
  void add(double ms, int status) {
    std::lock_guard lock(Mutex);
    if (status == 200)
      Ms.push_back(ms);
    else
      ++Refused[status];
  }
};

// The document of a pass after `targets` of its three targets, from the
// player at address.
std::string passDocument(const std::string& address, int targets) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2026-03-14T12:26:53+03:00";
  report.PlayerIP = address;
  const char* hosts[] = {"203.0.113.10", "203.0.113.11", "203.0.113.12"};
  for (int t = 0; t < targets; ++t) report.Servers.push_back(checkOf(hosts[t], t == 0, t));
  return checker::writeReport(report);
}

int outage(int port, double seconds, int networks, int writers, int pauseMs,
           const std::string& token) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::map<std::string, Kind> kinds;
  for (const char* name : {"create", "update", "page", "incidents", "metrics"}) kinds[name];
  std::atomic<int> nextNetwork{0};
  std::atomic<long> broken{0};

  // One request of kind on fd (connected again after a failure).
  auto timed = [&](int& fd, const char* kind, const std::string& request, std::string& body) {
    if (fd < 0) fd = bench::connectTo(port);
    const auto begin = Clock::now();
    const int status = fd < 0 ? 0 : bench::exchange(fd, request, body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    kinds[kind].add(ms, status);
    if (status == 0) {
      ++broken;
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return status;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string body;
      while (Clock::now() < deadline) {
        const int k = nextNetwork++ % networks;
        const std::string address = "13." + std::to_string(k / 256 % 256) + "." +
                                    std::to_string(k % 256) + "." + std::to_string(1 + k / 65536);
        const std::string forwarded = "X-Forwarded-For: " + address + "\r\n";
        if (timed(fd, "create",
                  bench::httpRequest("POST", "/api/report", passDocument(address, 1), forwarded),
                  body) == 200) {
          const std::string key = checker::readReportReceipt(body).Value.Key;
          for (int t = 2; t <= 3 && Clock::now() < deadline; ++t)
            if (timed(fd, "update",
                      bench::httpRequest("PUT", "/api/report/" + key, passDocument(address, t),
                                         forwarded),
                      body) != 200)
              break;
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
      if (fd >= 0) close(fd);
    });
  }
  // Support and the scraper: each kind at its own pace, one request at a
  // time, as people and Prometheus ask.
  auto reader = [&](const char* kind, std::string target, int everyMs) {
    return std::thread([&, kind, target, everyMs] {
      int fd = -1;
      std::string body;
      const std::string get = bench::httpRequest("GET", target, "", authHeader());
      while (Clock::now() < deadline) {
        const auto begin = Clock::now();
        timed(fd, kind, get, body);
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(everyMs));
      }
      if (fd >= 0) close(fd);
    });
  };
  threads.push_back(reader("page", "/r/" + token, 100));
  threads.push_back(reader("page", "/r/" + token, 100));
  threads.push_back(reader("incidents", "/support/api/incidents", 1000));
  threads.push_back(reader("metrics", "/metrics", 1000));
  for (auto& thread : threads) thread.join();

  for (auto& [name, kind] : kinds) {
    std::sort(kind.Ms.begin(), kind.Ms.end());
    std::string refused;
    for (const auto& [status, n] : kind.Refused)
      refused += (refused.empty() ? "" : ",") + std::to_string(status) + "x" + std::to_string(n);
    std::printf("%s %zu %.2f %.2f %.2f %s\n", name.c_str(), kind.Ms.size(), at(kind.Ms, 0.5),
                at(kind.Ms, 0.99), kind.Ms.empty() ? 0.0 : kind.Ms.back(),
                refused.empty() ? "-" : refused.c_str());
  }
  std::printf("networks %d\n", std::min(nextNetwork.load(), networks));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "fill" && argc == 4) return fill(argv[2], std::atoi(argv[3]));
  if (command == "views" && argc == 5)
    return views(std::atoi(argv[2]), argv[3], std::max(1, std::atoi(argv[4])));
  if (command == "outage" && argc == 8)
    return outage(std::atoi(argv[2]), std::atof(argv[3]), std::max(1, std::atoi(argv[4])),
                  std::max(1, std::atoi(argv[5])), std::atoi(argv[6]), argv[7]);
  std::fprintf(stderr,
               "usage: report_scale fill URL COUNT\n"
               "       report_scale views PORT TARGET COUNT\n"
               "       report_scale outage PORT SECONDS NETWORKS WRITERS PAUSE_MS TOKEN\n");
  return 2;
}
