// Hostile-client figure for the report service: an ordinary checker makes
// its passes (a create, then an update per further target) from 127.0.1.1
// while a hostile client from other addresses attacks; the checker's p50,
// p99 and failures are printed first alone (the floor: the same passes on
// an unloaded service), then during each attack, with the service's peak
// resident memory in each phase. The attacks:
//   - a mix of expensive requests as fast as it can, from 127.0.0.1: huge
//     chunked trailers, 60 000-hop documents (refused), the most expensive
//     document the service accepts and views of its page, create floods and
//     wrong support passwords;
// and four from one /24 (127.0.3.0/24) against what every network shares:
//   - stalled uploads: 64 connections each announce a 1 MiB body and send
//     nothing, renewed as soon as one is answered or cut;
//   - slow readers: 64 connections read the largest page through a 4 KB
//     receive window at 10 KB/s;
//   - cut answers: 64 such readers that read nothing at all;
//   - a create flood from two addresses of the /24 on four connections.
//
//   report_hostile PORT SECONDS [HOSTILE_CONNECTIONS [SERVICE_PID]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "largest_document.h"

using Clock = std::chrono::steady_clock;

namespace {

checker::Report document(int targets, int hops) {
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = "203.0.113.7";
  for (int t = 0; t < targets; ++t) {
    checker::ServerCheck check;
    check.Name = "Server " + std::to_string(t);
    check.Host = "game" + std::to_string(t) + ".example.net";
    check.Port = 27015 + t;
    check.ICMP = {true, 23, ""};
    check.TCP = {true, 24, ""};
    check.UDP = {true, 25, ""};
    for (int h = 1; h <= hops; ++h) {
      checker::HopInfo hop;
      hop.TTL = h;
      // Silent runs are what made page views expensive.
      if (h % 3 != 0) {
        hop.Lost = true;
      } else {
        hop.IP = "198.51.100." + std::to_string(h % 250 + 1);
        hop.Ms = 2;
      }
      check.ICMPTrace.push_back(hop);
    }
    report.Servers.push_back(check);
  }
  return report;
}

// A loopback connection from the given source address (127.x.y.z).
int connectFrom(const std::string& source, int port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One request on a kept-alive connection: the status (0 on a failure) and
// the body.
int exchange(int fd, const std::string& request, std::string& body) {
  if (!sendAll(fd, request)) return 0;
  std::string in;
  char buffer[16384];
  while (true) {
    std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("content-length: ");
      std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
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

std::string request(const char* method, const std::string& target, const std::string& body,
                    const std::string& extra = "") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Figures {
  std::vector<double> Latencies;
  long Failures = 0;
};

// Checker passes from 127.0.1.1, one a second, for seconds.
Figures ordinaryChecker(int port, double seconds, const std::vector<std::string>& documents) {
  Figures figures;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto passStart = Clock::now();
    int fd = connectFrom("127.0.1.1", port);
    std::string key, body;
    for (std::size_t t = 0; t < documents.size() && fd >= 0; ++t) {
      std::string text = t == 0 ? request("POST", "/api/report", documents[0])
                                : request("PUT", "/api/report/" + key, documents[t]);
      auto begin = Clock::now();
      int status = exchange(fd, text, body);
      figures.Latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      if (status != 200) {
        ++figures.Failures;
        break;
      }
      if (t == 0) key = checker::readReportReceipt(body).Value.Key;
    }
    if (fd >= 0) close(fd);
    std::this_thread::sleep_until(passStart + std::chrono::seconds(1));
  }
  return figures;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

// Answers the hostile side got, by status class (index 0: none, 2 for 2xx...).
struct Tally {
  std::array<std::atomic<long>, 6> ByClass{};
  void count(int status) { ++ByClass[status >= 100 && status < 600 ? status / 100 : 0]; }
};

// The service's peak resident memory (kB) while a phase runs, sampled every
// 100 ms from /proc (0 without a pid).
class MemoryWatch {
 public:
  explicit MemoryWatch(int pid) {
    if (pid <= 0) return;
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
          if (line.rfind("VmRSS:", 0) == 0)
            peak_ = std::max(peak_.load(), std::atol(line.c_str() + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

std::string attacker(int n) {
  return "127.0.3." + std::to_string(n % 250 + 1);
}

// The status of the answer arriving on fd, read without taking it (0: none
// yet).
int peekStatus(int fd) {
  char head[12];
  ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof head)) return 0;
  return std::atoi(std::string(head + 9, 3).c_str());
}

// 64 connections of one /24, each announcing a 1 MiB body and sending none
// of it; one that is answered or closed is opened again at once.
void stalledUploads(int port, const std::atomic<bool>& stop, Tally& tally) {
  const std::string announce =
      "POST /api/report HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n";
  std::vector<int> fds(64, -1);
  while (!stop) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) continue;
      fds[i] = connectFrom(attacker(static_cast<int>(i)), port);
      if (fds[i] >= 0 && !sendAll(fds[i], announce)) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    std::vector<pollfd> polled;
    for (int fd : fds)
      if (fd >= 0) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 100) <= 0) continue;
    for (const pollfd& p : polled) {
      if (!p.revents) continue;
      tally.count(peekStatus(p.fd));
      close(p.fd);
      for (int& fd : fds)
        if (fd == p.fd) fd = -1;
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// 64 connections of one /24 asking for the page through a 4 KB receive
// window, each reading bytesPerTenth every 100 ms (0: nothing); one that is
// answered busy, cut or closed is opened again at once.
void slowReaders(int port, const std::string& page, std::size_t bytesPerTenth,
                 const std::atomic<bool>& stop, Tally& tally) {
  const std::string ask = request("GET", page, "");
  struct Reader {
    int Fd = -1;
    bool Counted = false;
  };
  std::vector<Reader> readers(64);
  std::vector<char> scratch(bytesPerTenth + 1);
  while (!stop) {
    for (std::size_t i = 0; i < readers.size(); ++i) {
      Reader& r = readers[i];
      if (r.Fd < 0) {
        r.Fd = connectFrom(attacker(static_cast<int>(i)), port, 4096);
        r.Counted = false;
        if (r.Fd >= 0 && !sendAll(r.Fd, ask)) {
          close(r.Fd);
          r.Fd = -1;
        }
        continue;
      }
      if (!r.Counted) {
        if (int status = peekStatus(r.Fd)) {
          tally.count(status);
          r.Counted = true;
        }
      }
      pollfd p{r.Fd, POLLRDHUP, 0};
      bool gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP));
      if (r.Counted && bytesPerTenth > 0) {
        ssize_t n = recv(r.Fd, scratch.data(), bytesPerTenth, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) gone = true;
      }
      if (gone) {
        if (!r.Counted) tally.count(0);
        close(r.Fd);
        r.Fd = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (Reader& r : readers)
    if (r.Fd >= 0) close(r.Fd);
}

// Creates as fast as four keep-alive connections of two addresses of one
// /24 can make them.
void createFlood(int port, const std::string& document, const std::atomic<bool>& stop,
                 Tally& tally) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string body;
      int fd = -1;
      while (!stop) {
        if (fd < 0) fd = connectFrom(attacker(t % 2), port);
        if (fd < 0) continue;
        int status = exchange(fd, request("POST", "/api/report", document), body);
        tally.count(status);
        if (status == 0) {
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& thread : threads) thread.join();
}

void printHeading() {
  std::printf("%-44s %8s %8s %8s %8s %7s %9s | %6s %6s %6s %6s\n", "phase (ordinary checker)",
              "requests", "p50 ms", "p99 ms", "max ms", "not 200", "peak MB", "hostile 2xx", "4xx",
              "5xx", "none");
}

void printRow(const char* label, const Figures& figures, long peakKB, const Tally* tally) {
  std::printf("%-44s %8zu %8.1f %8.1f %8.1f %7ld %9.0f", label, figures.Latencies.size(),
              quantile(figures.Latencies, 0.5), quantile(figures.Latencies, 0.99),
              quantile(figures.Latencies, 1.0), figures.Failures, peakKB / 1024.0);
  if (tally)
    std::printf(" | %11ld %6ld %6ld %6ld", tally->ByClass[2].load(), tally->ByClass[4].load(),
                tally->ByClass[5].load(), tally->ByClass[0].load());
  std::printf("\n");
  std::fflush(stdout);
}

// The ordinary checker's passes while attack runs on threads of its own.
void phase(const char* label, int port, double seconds, int pid,
           const std::vector<std::string>& documents,
           const std::function<void(const std::atomic<bool>&, Tally&)>& attack) {
  std::atomic<bool> stop{false};
  Tally tally;
  MemoryWatch memory(pid);
  std::thread attacking([&] { attack(stop, tally); });
  // The attack takes hold before the checker's passes are timed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Figures figures = ordinaryChecker(port, seconds, documents);
  stop = true;
  attacking.join();
  printRow(label, figures, memory.stop(), &tally);
}

// The mixed expensive requests, on hostileConnections connections from
// 127.0.0.1.
void mixedAttack(int port, int hostileConnections, const std::vector<std::string>& documents,
                 const std::atomic<bool>& stop, Tally& tally) {
  const std::string deep = checker::writeReport(document(1, 60000));
  std::size_t largestTargets = 0;
  const std::string largest = bench::largestDocument(1024 * 1024, largestTargets);
  const std::string trailer = "X: " + std::string(65535, 'a') + "\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", documents[0].size());
  const std::string hugeTrailer =
      "POST /api/report HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      std::string(size) + "\r\n" + documents[0] + "\r\n0\r\n" + trailer + "\r\n";
  const std::string wrongPassword =
      request("GET", "/support", "", "Authorization: Basic c3VwcG9ydDp3cm9uZw==\r\n");
  std::vector<std::thread> hostile;
  for (int h = 0; h < hostileConnections; ++h) {
    hostile.emplace_back([&, h] {
      std::string body, pageToken;
      int fd = -1;
      for (long n = 0; !stop; ++n) {
        if (fd < 0) fd = connectFrom("127.0.0.1", port);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        std::string text;
        // Each connection stores one most expensive document, then views its
        // page every sixth request.
        long kind = (n + h) % 6;
        if (kind == 2 && pageToken.empty()) kind = 6;
        switch (kind) {
          case 0:
            text = hugeTrailer;
            break;
          case 1:
            text = request("POST", "/api/report", deep);
            break;
          case 2:
            text = request("GET", "/r/" + pageToken, "");
            break;
          case 3:
            text = request("POST", "/api/report", documents[0]);
            break;
          case 6:
            text = request("POST", "/api/report", largest);
            break;
          default:
            text = wrongPassword;
            break;
        }
        int status = exchange(fd, text, body);
        tally.count(status);
        if (kind == 6 && status == 200) {
          std::string url = checker::readReportReceipt(body).Value.URL;
          pageToken = url.substr(url.rfind('/') + 1);
        }
        if (status == 0 || status >= 400) {
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& thread : hostile) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: report_hostile PORT SECONDS [HOSTILE_CONNECTIONS [SERVICE_PID "
                 "[PHASE]]]\n  PHASE: all (default), heading, alone, mixed, uploads, readers, "
                 "nothing, creates\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int hostileConnections = argc > 3 ? std::atoi(argv[3]) : 8;
  int pid = argc > 4 ? std::atoi(argv[4]) : 0;
  const std::string only = argc > 5 ? argv[5] : "all";
  auto runs = [&](const char* name) { return only == "all" || only == name; };
  if (only == "heading" || only == "all") printHeading();
  if (only == "heading") return 0;

  std::vector<std::string> documents;
  for (int t = 1; t <= 10; ++t) documents.push_back(checker::writeReport(document(t, 15)));

  // The largest page, stored from a network of its own.
  std::size_t largestTargets = 0;
  std::string body;
  int fd = connectFrom("127.0.4.1", port);
  int stored = fd < 0 ? 0
                      : exchange(fd,
                                 request("POST", "/api/report",
                                         bench::largestDocument(1024 * 1024, largestTargets)),
                                 body);
  if (fd >= 0) close(fd);
  if (stored != 200) {
    std::fprintf(stderr, "could not store the largest document: %d %s\n", stored, body.c_str());
    return 1;
  }
  const std::string url = checker::readReportReceipt(body).Value.URL;
  const std::string page = url.substr(url.find("/r/"));

  if (runs("alone")) {
    MemoryWatch memory(pid);
    Figures alone = ordinaryChecker(port, seconds, documents);
    printRow("alone (floor)", alone, memory.stop(), nullptr);
  }
  using Stop = const std::atomic<bool>&;
  if (runs("mixed"))
    phase("mixed expensive requests (127.0.0.1)", port, seconds, pid, documents,
          [&](Stop stop, Tally& tally) {
            mixedAttack(port, hostileConnections, documents, stop, tally);
          });
  if (runs("uploads"))
    phase("stalled 1 MiB uploads, 64 from one /24", port, seconds, pid, documents,
          [&](Stop stop, Tally& tally) { stalledUploads(port, stop, tally); });
  if (runs("readers"))
    phase("slow readers of the largest page (10 KB/s)", port, seconds, pid, documents,
          [&](Stop stop, Tally& tally) { slowReaders(port, page, 1024, stop, tally); });
  if (runs("nothing"))
    phase("readers of the largest page reading nothing", port, seconds, pid, documents,
          [&](Stop stop, Tally& tally) { slowReaders(port, page, 0, stop, tally); });
  if (runs("creates"))
    phase("create flood, 2 addresses of one /24", port, seconds, pid, documents,
          [&](Stop stop, Tally& tally) { createFlood(port, documents[0], stop, tally); });
  if (runs("alone")) {
    // Its size, once the figures above are taken (a view costs memory).
    fd = connectFrom("127.0.4.1", port);
    if (fd >= 0 && exchange(fd, request("GET", page, ""), body) == 200)
      std::printf("(the largest page: %zu bytes, %zu targets)\n", body.size(), largestTargets);
    if (fd >= 0) close(fd);
  }
  return 0;
}
