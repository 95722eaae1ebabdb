// The budgets every network draws on, each attacked from one /24
// (127.0.1.0/24) beside a control from another (127.0.2.0/24) that must be
// served while the attack holds: upload memory, answer memory, the queue
// of a cut answer and the minute's creates. Each refusal shows in /metrics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "largest_document.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAttacker[] = "127.0.1.";
constexpr char kControl[] = "127.0.2.1";
constexpr char kOperator[] = "127.0.3.1";
// "support:a-support-password-1"
constexpr char kSignIn[] = "Authorization: Basic c3VwcG9ydDphLXN1cHBvcnQtcGFzc3dvcmQtMQ==\r\n";

// A connection to the service from source (a 127.x.y.z address), with a
// receive buffer of receiveBuffer bytes when it is not 0; -1 on failure.
int connectFrom(const std::string& source, std::uint16_t port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sockets closed at the end of the scope.
struct Sockets {
  ~Sockets() {
    for (int fd : Fds)
      if (fd >= 0) close(fd);
  }
  std::vector<int> Fds;
};

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& body = "", const std::string& headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One whole answer read from fd (status 0 when it did not come).
HTTPAnswer readAnswer(int fd) {
  HTTPAnswer answer;
  std::string in;
  char buffer[65536];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream head(in.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.rfind("HTTP/1.1 ", 0) != 0) return answer;
  const int status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  const std::size_t length = std::strtoul(answer.Headers["content-length"].c_str(), nullptr, 10);
  answer.Body = in.substr(end + 4);
  while (answer.Body.size() < length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.Body.append(buffer, static_cast<std::size_t>(n));
  }
  answer.Status = status;
  return answer;
}

HTTPAnswer askOn(int fd, const std::string& bytes) {
  if (!sendAll(fd, bytes)) return {};
  return readAnswer(fd);
}

// The status line's code of the answer that is arriving on fd, read
// without taking anything from the socket (0 while none came).
int peekStatus(int fd) {
  char head[12];
  ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(sizeof head)) return 0;
  return std::atoi(std::string(head + 9, 3).c_str());
}

class NetworkSharesTest : public ::testing::Test {
 protected:
  // A service of its own in a new data folder.
  void start(std::vector<std::string> args) {
    service_.reset();
    folder_ = std::make_unique<DataFolder>();
    writeFile(folder_->root.path() + "/password", "a-support-password-1\n");
    args.insert(args.end(), {"--support-password-file", folder_->root.path() + "/password"});
    service_ = std::make_unique<ServiceProcess>(folder_->data, args);
    ASSERT_TRUE(service_->started()) << service_->log();
  }
  std::uint16_t port() const { return service_->port(); }

  // A create from source; the answer.
  HTTPAnswer create(const std::string& source, const std::string& document) {
    int fd = connectFrom(source, port());
    if (fd < 0) return {};
    HTTPAnswer answer = askOn(fd, request("POST", "/api/report", document));
    close(fd);
    return answer;
  }

  // The path of the page of the largest document the service accepts,
  // stored by the operator's network.
  std::string storeLargestPage() {
    std::size_t targets = 0;
    HTTPAnswer stored = create(kOperator, bench::largestDocument(1024 * 1024, targets));
    EXPECT_EQ(stored.Status, 200) << stored.Body;
    const std::string url = checker::readReportReceipt(stored.Body).Value.URL;
    return url.substr(url.find("/r/"));
  }

  // How often the named limit refused, as /metrics counts it (-1: absent).
  long refusals(const std::string& limit) {
    int fd = connectFrom(kOperator, port());
    HTTPAnswer metrics = askOn(fd, request("GET", "/metrics", "", kSignIn));
    close(fd);
    const std::string series = "quorvel_limit_refusals_total{limit=\"" + limit + "\"} ";
    std::size_t at = metrics.Body.find(series);
    if (at == std::string::npos) return -1;
    return std::atol(metrics.Body.c_str() + at + series.size());
  }

  std::unique_ptr<DataFolder> folder_;
  std::unique_ptr<ServiceProcess> service_;
};

// 64 connections of one /24 each announce a body of the largest size and
// send nothing: together they once reserved the whole upload memory. Now
// the network holds its quarter; the rest are refused at once, and a
// create from another network is stored.
TEST_F(NetworkSharesTest, StalledUploadsOfOneNetworkLeaveRoomForOthers) {
  start({});
  const std::string announce =
      "POST /api/report HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n";
  Sockets attack;
  for (int i = 0; i < 64; ++i) {
    int fd = connectFrom(kAttacker + std::to_string(i + 1), port());
    ASSERT_GE(fd, 0) << i;
    attack.Fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, announce));
  }
  // 16 of 64 MiB for one network: 48 are answered busy. Waited for with a
  // bound, so a service that refuses none is seen to.
  const int expectedRefused = 64 - 16;
  std::vector<HTTPAnswer> refused;
  std::vector<bool> answered(attack.Fds.size(), false);
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (static_cast<int>(refused.size()) < expectedRefused && Clock::now() < giveUp) {
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < attack.Fds.size(); ++i)
      if (!answered[i]) waiting.push_back({attack.Fds[i], POLLIN, 0});
    if (poll(waiting.data(), waiting.size(), 200) <= 0) continue;
    for (const pollfd& p : waiting) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      for (std::size_t i = 0; i < attack.Fds.size(); ++i)
        if (attack.Fds[i] == p.fd) answered[i] = true;
      refused.push_back(readAnswer(p.fd));
    }
  }
  ASSERT_EQ(static_cast<int>(refused.size()), expectedRefused);
  for (HTTPAnswer& answer : refused) {
    EXPECT_EQ(answer.Status, 503) << answer.Body;
    EXPECT_NE(answer.Body.find("from this network"), std::string::npos) << answer.Body;
    EXPECT_FALSE(answer.Headers["retry-after"].empty());
  }
  // The 16 still hold their bytes while the control's create is stored.
  std::size_t targets = 0;
  const HTTPAnswer control = create(kControl, bench::largestDocument(512 * 1024, targets));
  EXPECT_EQ(control.Status, 200) << control.Body;
  EXPECT_EQ(refusals("body_memory_network_share"), expectedRefused);
}

// Slow readers of one /24 ask for the largest page (4.9 MB) through a
// 4 KB receive window and read nothing: each held the page for as long as
// it liked. Now the network's answers stay within its quarter of the
// answer memory; the rest are answered busy, and a reader from another
// network gets the whole page while they hold theirs.
TEST_F(NetworkSharesTest, SlowReadersOfOneNetworkHoldOnlyItsShareOfAnswers) {
  // No time limit on the writes during the test: the attack holds.
  start({"--min-send-rate", "0", "--body-timeout", "600"});
  const std::string page = storeLargestPage();
  ASSERT_FALSE(page.empty());
  const int readers = 8;
  Sockets attack;
  for (int i = 0; i < readers; ++i) {
    int fd = connectFrom(kAttacker + std::to_string(i + 1), port(), 4096);
    ASSERT_GE(fd, 0);
    attack.Fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, request("GET", page)));
  }
  // Each page is rendered once: wait (bounded) until every reader sees the
  // start of its answer.
  std::vector<int> statuses(readers, 0);
  const auto giveUp = Clock::now() + std::chrono::seconds(150);
  while (std::count(statuses.begin(), statuses.end(), 0) > 0 && Clock::now() < giveUp) {
    for (int i = 0; i < readers; ++i)
      if (statuses[i] == 0) statuses[i] = peekStatus(attack.Fds[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int served = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
  const int busy = static_cast<int>(std::count(statuses.begin(), statuses.end(), 503));
  EXPECT_EQ(served + busy, readers);

  int controlFd = connectFrom(kControl, port());
  ASSERT_GE(controlFd, 0);
  const HTTPAnswer control = askOn(controlFd, request("GET", page));
  close(controlFd);
  ASSERT_EQ(control.Status, 200) << control.Body.substr(0, 200);
  EXPECT_GT(control.Body.size(), 4u * 1000 * 1000);
  // A quarter of 64 MiB holds 3 such pages.
  const std::size_t share = 16u * 1024 * 1024;
  EXPECT_GE(served, 1);
  EXPECT_LE(served, static_cast<int>(share / control.Body.size())) << "pages held by one /24";
  EXPECT_GE(busy, readers - static_cast<int>(share / control.Body.size()));
  for (int i = 0; i < readers; ++i) {
    if (statuses[i] != 503) continue;
    HTTPAnswer refused = readAnswer(attack.Fds[i]);
    EXPECT_FALSE(refused.Headers["retry-after"].empty());
    EXPECT_NE(refused.Body.find("to this network"), std::string::npos) << refused.Body;
  }
  EXPECT_EQ(refusals("answer_memory_network_share"), busy);
}

// A slow reader of the largest page whose answer is cut: the service's end
// resets the connection, so what was still queued for it is dropped, not
// sent on after the close. Once for a write that timed out, once for a
// reader below the minimum send rate. A reader from another network gets
// the whole page meanwhile.
TEST_F(NetworkSharesTest, ACutAnswerDropsWhatIsQueued) {
  const struct {
    const char* Label;
    std::vector<std::string> Args;
    int ReadEveryMs;  // 0: reads nothing
  } cases[] = {
      {"the write timed out", {"--body-timeout", "3", "--min-send-rate", "0"}, 0},
      {"the reader was below the minimum rate",
       {"--body-timeout", "600", "--min-send-rate", "200000"},
       100},  // 4 KB every 100 ms: 40 KB/s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    start(c.Args);
    const std::string page = storeLargestPage();
    ASSERT_FALSE(page.empty());
    Sockets reader;
    reader.Fds.push_back(connectFrom(std::string(kAttacker) + "7", port(), 4096));
    const int fd = reader.Fds[0];
    ASSERT_GE(fd, 0);
    int buffer = 0;
    socklen_t length = sizeof buffer;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &length);
    ASSERT_TRUE(sendAll(fd, request("GET", page, "", "Connection: close\r\n")));
    const auto giveUp = Clock::now() + std::chrono::seconds(150);
    while (peekStatus(fd) == 0 && Clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(peekStatus(fd), 200);

    int controlFd = connectFrom(kControl, port());
    const HTTPAnswer control = askOn(controlFd, request("GET", page));
    close(controlFd);
    EXPECT_EQ(control.Status, 200);
    const std::size_t pageBytes = control.Body.size();

    // Until the service says it cut the write (bounded: an old service
    // never cuts a reader that keeps reading).
    std::size_t received = 0;
    char chunk[4096];
    const auto cutBy = Clock::now() + std::chrono::seconds(25);
    bool cut = false;
    while (!cut && Clock::now() < cutBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.ReadEveryMs ? c.ReadEveryMs : 100));
      if (c.ReadEveryMs) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) received += static_cast<std::size_t>(n);
      }
      cut = service_->log().find("(write failed)") != std::string::npos;
    }
    ASSERT_TRUE(cut) << service_->log();
    // What is left to read is what had reached this end: at most its
    // receive buffer, then the reset.
    std::size_t afterCut = 0;
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) afterCut += static_cast<std::size_t>(n);
    const int error = n < 0 ? errno : 0;
    EXPECT_EQ(error, ECONNRESET) << "ended by " << (n == 0 ? "a clean close" : strerror(error));
    EXPECT_LE(afterCut, static_cast<std::size_t>(buffer)) << "went on receiving after the cut";
    EXPECT_LT(received + afterCut, pageBytes);
    EXPECT_EQ(refusals("send_rate"), 1);
  }
}

// Behind a trusted proxy every request comes from the proxy: the queue's
// share counts the network the proxy names. With one page worker and a
// queue of eight (two places for a network), six page views of one network
// at once: one renders, two wait and three are refused; another network's
// view still gets a place, and its turn before the first network's last.
TEST_F(NetworkSharesTest, ANetworkBehindTheProxyHoldsOnlyItsShareOfTheQueue) {
  // Answer memory to spare: the pages are read only at the end.
  start({"--trusted-proxies", "127.0.0.1", "--page-workers", "1", "--work-queue", "8",
         "--work-timeout", "120", "--answer-memory", "1073741824"});
  const std::string page = storeLargestPage();
  ASSERT_FALSE(page.empty());
  auto view = [&](const char* client) {
    int fd = connectFrom("127.0.0.1", port());
    sendAll(fd, request("GET", page, "", std::string("X-Forwarded-For: ") + client + "\r\n"));
    return fd;
  };
  Sockets views;
  // The first is taken by the worker at once and renders for a few hundred
  // milliseconds; of the next five, two wait and three are refused.
  views.Fds.push_back(view("198.51.100.7"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) views.Fds.push_back(view("198.51.100.7"));
  // The order the answers start in: the one worker's order.
  std::vector<int> started;
  auto watch = [&](std::size_t until) {
    const auto giveUp = Clock::now() + std::chrono::seconds(120);
    while (started.size() < until && Clock::now() < giveUp) {
      for (int fd : views.Fds)
        if (std::find(started.begin(), started.end(), fd) == started.end() && peekStatus(fd))
          started.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  watch(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch(3);
  ASSERT_EQ(started.size(), 3u);
  for (int fd : started) {
    HTTPAnswer refused = readAnswer(fd);
    EXPECT_EQ(refused.Status, 503);
    EXPECT_NE(refused.Body.find("from this network"), std::string::npos) << refused.Body;
    EXPECT_FALSE(refused.Headers["retry-after"].empty());
  }
  const int other = view("203.0.113.9");
  views.Fds.push_back(other);
  watch(7);
  ASSERT_EQ(started.size(), 7u);
  // The other network's view took its turn before the last of the first
  // network's.
  EXPECT_NE(started.back(), other) << "the other network waited behind the first one's queue";
  for (std::size_t i = 3; i < started.size(); ++i) {
    HTTPAnswer answer = readAnswer(started[i]);
    EXPECT_EQ(answer.Status, 200) << i << " " << answer.Body.substr(0, 200);
  }
  EXPECT_EQ(refusals("work_queue_network_share"), 3);
}

// Two addresses of one /24 create as fast as they can: once they took the
// whole minute's budget of everyone. Now the network takes its quarter of
// the minute, and a player from another network is still served.
TEST_F(NetworkSharesTest, CreatesOfOneNetworkLeaveTheMinuteToOthers) {
  start({});
  const std::string document = checker::writeReport(sampleReport(1, 3, "198.51.100.1"));
  std::atomic<int> stored{0}, refusedByShare{0}, other{0};
  std::vector<std::thread> attack;
  for (int t = 0; t < 4; ++t) {
    attack.emplace_back([&, t] {
      int fd = connectFrom(kAttacker + std::to_string(t % 2 + 1), port());
      for (int i = 0; i < 150 && fd >= 0; ++i) {
        HTTPAnswer answer = askOn(fd, request("POST", "/api/report", document));
        if (answer.Status == 200)
          ++stored;
        else if (answer.Status == 429 &&
                 answer.Body.find("from this network this minute") != std::string::npos)
          ++refusedByShare;
        else
          ++other;
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& thread : attack) thread.join();
  EXPECT_EQ(stored.load(), 150);
  EXPECT_EQ(refusedByShare.load(), 450);
  EXPECT_EQ(other.load(), 0);
  const HTTPAnswer control = create(kControl, document);
  EXPECT_EQ(control.Status, 200) << control.Body;
  EXPECT_EQ(refusals("creates_minute_network_share"), 450);
}

}  // namespace
}  // namespace reportsvc::testing
