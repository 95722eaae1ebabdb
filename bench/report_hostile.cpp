// Hostile-client figure for the report service: an ordinary checker makes
// its passes (a create, then an update per further target) from one address
// while a hostile client on another address sends expensive requests as
// fast as it can: huge chunked trailers, 60 000-hop documents (refused),
// the most expensive document the service accepts and views of its page,
// create floods and wrong support passwords. Prints the
// ordinary checker's p50/p99 and failures, first alone (the floor: the same
// passes on an unloaded service), then under attack.
//
//   report_hostile PORT SECONDS [HOSTILE_CONNECTIONS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
int connectFrom(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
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

void print(const char* label, const Figures& figures) {
  std::printf("%s: %zu requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms, not answered 200: %ld\n",
              label, figures.Latencies.size(), quantile(figures.Latencies, 0.5),
              quantile(figures.Latencies, 0.99), quantile(figures.Latencies, 1.0),
              figures.Failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: report_hostile PORT SECONDS [HOSTILE_CONNECTIONS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int hostileConnections = argc > 3 ? std::atoi(argv[3]) : 8;

  std::vector<std::string> documents;
  for (int t = 1; t <= 10; ++t) documents.push_back(checker::writeReport(document(t, 15)));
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

  Figures alone = ordinaryChecker(port, seconds, documents);
  print("ordinary checker alone (floor)", alone);

  std::atomic<bool> stop{false};
  std::atomic<long> hostileSent{0};
  // Answers by request kind and status class (index 0: no answer).
  static const char* const kKinds[] = {
      "65 535-byte trailer", "60 000-hop document", "page of the largest document", "create flood",
      "wrong password",      "wrong password",      "largest accepted document"};
  std::array<std::array<std::atomic<long>, 6>, 7> byKind{};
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
            text = pageToken.empty() ? wrongPassword : request("GET", "/r/" + pageToken, "");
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
        ++hostileSent;
        ++byKind[static_cast<std::size_t>(kind)][status >= 100 && status < 600 ? status / 100 : 0];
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
  Figures attacked = ordinaryChecker(port, seconds, documents);
  stop = true;
  for (auto& thread : hostile) thread.join();
  print("ordinary checker under attack", attacked);
  std::printf("hostile requests sent: %ld by %d connections\n", hostileSent.load(),
              hostileConnections);
  std::printf("%-30s %8s %8s %8s %8s\n", "hostile request", "2xx", "4xx", "5xx", "none");
  for (std::size_t k = 0; k < byKind.size(); ++k) {
    if (k == 5) continue;  // counted with the other wrong passwords
    long answers[6];
    for (std::size_t c = 0; c < 6; ++c)
      answers[c] = byKind[k][c].load() + (k == 4 ? byKind[5][c].load() : 0L);
    std::printf("%-30s %8ld %8ld %8ld %8ld\n", kKinds[k], answers[2], answers[4], answers[5],
                answers[0]);
  }
  return 0;
}
