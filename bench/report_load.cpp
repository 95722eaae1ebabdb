// Load client for the report service: CONCURRENCY keep-alive connections,
// each running check passes as the checker does (a create after the first
// target, then an update per further target, the document growing to 10
// targets with 15 hops each) for SECONDS, or until MAXREQUESTS. Prints
// requests per second and the p50/p99 latency of the answers.
//
// REPORT_LOAD_MODE=updates: each connection creates a report and then
// replaces its document with the largest one (10 targets) 60 times before it
// creates the next (the service lets a key update 64 times at once), so
// nearly every request is an update of the largest document.
// REPORT_LOAD_DOCUMENT=FILE writes the largest document to FILE first (for
// a floor measured with the same bytes).
// REPORT_LOAD_MODE=pages: each connection creates one report of the largest
// document and then GETs its public page (/r/<token>, the token being the
// last path segment of the receipt's url) over and over; only the GETs
// count. REPORT_LOAD_PAGE=FILE writes the page's bytes to FILE (for a floor
// serving the same bytes); REPORT_LOAD_TARGET=PATH GETs PATH instead and
// creates nothing (the floor itself).
//
//   report_load PORT SECONDS CONCURRENCY [MAXREQUESTS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "pass_document.h"

using Clock = std::chrono::steady_clock;

namespace {

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection; the status and body, or status 0.
int exchange(int fd, const std::string& request, std::string& body) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buffer[16384];
  while (true) {
    std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = in.find("Content-Length: ");
      if (at == std::string::npos) at = in.find("content-length: ");
      std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) {
        body = in.substr(end + 4, length);
        return std::atoi(in.c_str() + 9);
      }
    }
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string request(const char* method, const std::string& target, const std::string& body) {
  return std::string(method) + " " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Latencies {
  std::mutex Mutex;
  std::vector<double> Ms;
  std::atomic<long> Failures{0};
};

int printResults(Latencies& results, double elapsed, int concurrency, const char* what,
                 std::size_t bytes) {
  std::vector<double>& latencies = results.Ms;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0
                             : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  const long failures = results.Failures.load();
  if (std::getenv("REPORT_LOAD_BRIEF")) {
    // One line for a table: requests/s p50 p99 failures answered.
    std::printf("%.0f %.2f %.2f %ld %zu\n", latencies.size() / elapsed, at(0.5), at(0.99), failures,
                latencies.size());
    return failures == 0 ? 0 : 1;
  }
  std::printf(
      "concurrency %d: %zu answered requests in %.1f s = %.0f req/s, p50 %.2f ms, p99 %.2f ms, "
      "failures %ld (not counted), %s %zu bytes\n",
      concurrency, latencies.size(), elapsed, latencies.size() / elapsed, at(0.5), at(0.99),
      failures, what, bytes);
  return failures == 0 ? 0 : 1;
}

// REPORT_LOAD_MODE=pages: views of one report's page per connection.
int pagesLoad(int port, double seconds, int concurrency, long maxRequests,
              const std::string& document) {
  const char* fixedTarget = std::getenv("REPORT_LOAD_TARGET");
  const char* pageOut = std::getenv("REPORT_LOAD_PAGE");
  std::atomic<long> issued{0};
  std::atomic<std::size_t> pageBytes{0};
  std::atomic<bool> pageWritten{false};
  Latencies results;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      std::string body;
      std::string target = fixedTarget ? fixedTarget : "";
      int fd = connectTo(port);
      if (fd >= 0 && target.empty()) {
        if (exchange(fd, request("POST", "/api/report", document), body) != 200) {
          ++results.Failures;
          close(fd);
          fd = -1;
        } else {
          const std::string url = checker::readReportReceipt(body).Value.URL;
          target = "/r/" + url.substr(url.rfind('/') + 1);
        }
      }
      const std::string get = request("GET", target, "");
      while (fd >= 0 && Clock::now() < deadline && issued.fetch_add(1) < maxRequests) {
        const auto begin = Clock::now();
        const int status = exchange(fd, get, body);
        if (status != 200) {
          ++results.Failures;
          close(fd);
          fd = connectTo(port);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        pageBytes = body.size();
        if (pageOut && !pageWritten.exchange(true)) {
          FILE* file = std::fopen(pageOut, "wb");
          if (file == nullptr || std::fwrite(body.data(), 1, body.size(), file) != body.size() ||
              std::fclose(file) != 0)
            std::fprintf(stderr, "cannot write %s\n", pageOut);
        }
      }
      if (fd >= 0) close(fd);
      std::lock_guard lock(results.Mutex);
      results.Ms.insert(results.Ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return printResults(results, elapsed, concurrency, "page", pageBytes.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: report_load PORT SECONDS CONCURRENCY [MAXREQUESTS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int concurrency = std::atoi(argv[3]);
  long maxRequests = argc > 4 ? std::atol(argv[4]) : 2000000;

  std::vector<std::string> documents;
  for (int t = 1; t <= 10; ++t) documents.push_back(checker::writeReport(bench::passDocument(t)));
  const char* mode = std::getenv("REPORT_LOAD_MODE");
  const bool updatesOnly = mode != nullptr && std::string(mode) == "updates";
  const int requestsPerReport = updatesOnly ? 61 : 10;
  if (const char* out = std::getenv("REPORT_LOAD_DOCUMENT")) {
    FILE* file = std::fopen(out, "wb");
    if (file == nullptr ||
        std::fwrite(documents.back().data(), 1, documents.back().size(), file) !=
            documents.back().size() ||
        std::fclose(file) != 0) {
      std::fprintf(stderr, "cannot write %s\n", out);
      return 2;
    }
  }

  if (mode != nullptr && std::string(mode) == "pages")
    return pagesLoad(port, seconds, concurrency, maxRequests, documents.back());

  std::atomic<long> issued{0};
  Latencies results;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto started = Clock::now();

  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      int fd = connectTo(port);
      std::string body;
      while (fd >= 0 && Clock::now() < deadline) {
        std::string key;
        for (int t = 0; t < requestsPerReport && Clock::now() < deadline; ++t) {
          if (issued.fetch_add(1) >= maxRequests) goto done;
          const std::string& document =
              updatesOnly && t > 0 ? documents.back() : documents[static_cast<std::size_t>(t)];
          std::string text = t == 0 ? request("POST", "/api/report", documents[0])
                                    : request("PUT", "/api/report/" + key, document);
          auto begin = Clock::now();
          int status = exchange(fd, text, body);
          // Only answered requests count towards the rate and the latencies:
          // a failure is often the fastest answer of all.
          if (status == 200)
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
          if (status != 200) {
            ++results.Failures;
            close(fd);
            fd = connectTo(port);
            break;
          }
          if (t == 0) key = checker::readReportReceipt(body).Value.Key;
        }
      }
    done:
      if (fd >= 0) close(fd);
      std::lock_guard lock(results.Mutex);
      results.Ms.insert(results.Ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& client : clients) client.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  return printResults(results, elapsed, concurrency, "largest document", documents.back().size());
}
