// The service with its blocking work on a worker pool: a frozen PostgreSQL
// server (every one of its processes stopped) makes requests fail busy
// within seconds while the network side keeps answering, and SIGTERM still
// ends the service. Also: the request log's time starts at the first byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "service_process.h"

namespace reportsvc::testing {
namespace {

struct Folder {
  Folder() {
    std::filesystem::create_directories(data);
    writeFile(data + "/servers.json", R"([{"name":"A","host":"192.0.2.1","ports":[1]}])");
  }
  TempDir root;
  std::string data = root.path() + "/data";
};

// The process and its children (PostgreSQL's backends are the postmaster's).
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> tree = {root};
  DIR* proc = opendir("/proc");
  if (!proc) return tree;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == root) tree.push_back(pid);
  }
  closedir(proc);
  return tree;
}

// Stops every process of the server; lets them go again on every way out.
class Freeze {
 public:
  explicit Freeze(pid_t postmaster) : tree_(processTree(postmaster)) {
    for (pid_t pid : tree_) kill(pid, SIGSTOP);
  }
  ~Freeze() {
    for (pid_t pid : tree_) kill(pid, SIGCONT);
  }
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;

 private:
  std::vector<pid_t> tree_;
};

TEST(ServiceStallTest, FrozenDatabaseGivesBusyAnswersAndTermStillStops) {
  PostgresServer server;
  ASSERT_FALSE(server.startError()) << server.startError().text() << server.log();
  auto url = server.createDatabase();
  ASSERT_FALSE(url.Err) << url.Err.text();
  Folder folder;
  ServiceProcess service(folder.data, {"--database", url.Value, "--work-timeout", "2"});
  ASSERT_TRUE(service.started()) << service.log();
  HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report",
                                   checker::writeReport(sampleReport(2, 3, "before")));
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto receipt = checker::readReportReceipt(created.Body).Value;
  std::string token = receipt.URL.substr(receipt.URL.rfind('/') + 1);

  {
    Freeze freeze(server.serverPID());
    // Each of these would wait for the database forever on the network
    // threads; here each is answered busy (the socket's own receive bound,
    // 20 s, is far beyond the work timeout).
    struct Case {
      const char* Label;
      std::string Method, Target, Body;
    } cases[] = {
        {"update", "PUT", "/api/report/" + receipt.Key,
         checker::writeReport(sampleReport(2, 3, "during"))},
        {"page", "GET", "/r/" + token, ""},
        {"health", "GET", "/healthz", ""},
        {"create", "POST", "/api/report", checker::writeReport(sampleReport(1, 1, "new"))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Label);
      HTTPAnswer answer = httpRequest(service.port(), c.Method, c.Target, c.Body);
      EXPECT_EQ(answer.Status, 503) << answer.Body;
      EXPECT_FALSE(answer.Headers["retry-after"].empty());
    }
    // What needs no storage is still answered.
    EXPECT_EQ(httpRequest(service.port(), "GET", "/api/version").Status, 200);
    EXPECT_EQ(httpRequest(service.port(), "GET", "/api/servers").Status, 200);

    // SIGTERM ends the service although workers are stuck in the database.
    EXPECT_EQ(service.stop(), 0) << service.log();
  }
}

TEST(ServiceStallTest, LoggedTimeStartsAtTheFirstByte) {
  Folder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started()) << service.log();
  int fd = connectLoopback(service.port());
  ASSERT_GE(fd, 0);
  const std::string first = "GET /api/first-byte-timing HTTP/1.1\r\nHo";
  const std::string rest = "st: x\r\nConnection: close\r\n\r\n";
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  // The service sees the first bytes a little after they were sent (later on
  // a loaded machine): half a second of the wait is left for that, and the
  // logged time must still cover the rest of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string answer = readUntilClosed(fd);
  close(fd);
  ASSERT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
  ASSERT_TRUE(service.waitForLog("/api/first-byte-timing 404"));
  std::smatch match;
  std::string log = service.log();
  ASSERT_TRUE(
      std::regex_search(log, match, std::regex(R"(/api/first-byte-timing 404 \d+ ([0-9.]+)ms)")))
      << log;
  EXPECT_GE(std::stod(match[1]), 1500.0) << log;
}

// A report whose page is expensive to draw and still within every limit:
// targets whose three traces hold the most hops allowed, all silent.
checker::Report expensiveReport(int targets) {
  checker::Report report = sampleReport(0, 0, "198.51.100.7");
  for (int t = 0; t < targets; ++t) {
    checker::ServerCheck check;
    check.Name = "Game " + std::to_string(t);
    check.Host = "203.0.113." + std::to_string(t + 1);
    check.Port = 27015;
    check.ICMP = {false, 0, "timeout"};
    check.TCP = check.UDP = {false, 0, "skipped"};
    for (int h = 1; h <= 64; ++h) {
      checker::HopInfo hop;
      hop.TTL = h;
      hop.Lost = true;
      check.ICMPTrace.push_back(hop);
    }
    check.TCPTrace = check.UDPTrace = check.ICMPTrace;
    report.Servers.push_back(check);
  }
  return report;
}

// Views of expensive pages wait for the threads of their own pool; an upload
// behind them is answered at once, however many views are queued. One
// worker for each kind makes the order plain: were views and uploads on one
// pool, the update would be answered after the last view.
TEST(ServiceViewsTest, QueuedViewsOfExpensivePagesNeverHoldUpAnUpload) {
  DataFolder folder;
  ServiceProcess service(folder.data,
                         {"--workers", "1", "--page-workers", "1", "--work-timeout", "300"});
  ASSERT_TRUE(service.started()) << service.log();
  HTTPAnswer big =
      httpRequest(service.port(), "POST", "/api/report", checker::writeReport(expensiveReport(40)));
  ASSERT_EQ(big.Status, 200) << big.Body;
  const std::string page = checker::readReportReceipt(big.Body).Value.URL;
  const std::string path = page.substr(page.find("/r/"));
  HTTPAnswer small = httpRequest(service.port(), "POST", "/api/report",
                                 checker::writeReport(sampleReport(1, 3, "198.51.100.8")));
  ASSERT_EQ(small.Status, 200) << small.Body;
  const std::string key = checker::readReportReceipt(small.Body).Value.Key;

  // The update goes out once every view has been sent and the first has been
  // answered: the others are then queued behind the one page worker, however
  // fast a page renders. Answered at once, the update finds most of them
  // still waiting; sharing their pool, it would find at most the last one
  // still on its way to the client.
  constexpr int kViews = 8;
  std::vector<std::thread> views;
  std::vector<int> viewStatus(kViews, 0);
  std::mutex progressMutex;
  std::condition_variable progress;
  int sent = 0;
  int answered = 0;
  for (int v = 0; v < kViews; ++v) {
    views.emplace_back([&, v] {
      // Each view waits for the ones before it: more than the helpers' usual
      // receive bound on a loaded machine.
      int fd = connectLoopback(service.port());
      timeval patient{240, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
      const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      const bool wasSent = fd >= 0 && send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
                                          static_cast<ssize_t>(ask.size());
      {
        std::lock_guard lock(progressMutex);
        ++sent;
      }
      progress.notify_all();
      if (wasSent) {
        const std::string answer = readUntilClosed(fd);
        if (answer.rfind("HTTP/1.1 ", 0) == 0) viewStatus[v] = std::atoi(answer.c_str() + 9);
      }
      if (fd >= 0) close(fd);
      {
        std::lock_guard lock(progressMutex);
        ++answered;
      }
      progress.notify_all();
    });
  }
  {
    std::unique_lock lock(progressMutex);
    progress.wait(lock, [&] { return sent == kViews && answered >= 1; });
  }
  HTTPAnswer updated = httpRequest(service.port(), "PUT", "/api/report/" + key,
                                   checker::writeReport(sampleReport(2, 3, "198.51.100.8")));
  int waitingAtUpdate = 0;
  {
    std::lock_guard lock(progressMutex);
    waitingAtUpdate = kViews - answered;
  }
  for (auto& view : views) view.join();
  EXPECT_EQ(updated.Status, 200) << updated.Body;
  for (int v = 0; v < kViews; ++v) EXPECT_EQ(viewStatus[v], 200) << "view " << v;
  EXPECT_GE(waitingAtUpdate, kViews / 2) << "the update waited for the queued views";
}

// The worker queue's gauge in /metrics counts the views waiting behind the
// one page worker while they wait, and nothing once they are answered.
TEST(ServiceViewsTest, QueuedRequestsShowInMetrics) {
  DataFolder folder;
  const std::string password = folder.root.path() + "/password";
  writeFile(password, "correct horse battery staple\n");
  ServiceProcess service(folder.data, {"--page-workers", "1", "--work-timeout", "300",
                                       "--support-password-file", password});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string signIn =
      "Authorization: Basic c3VwcG9ydDpjb3JyZWN0IGhvcnNlIGJhdHRlcnkgc3RhcGxl";
  HTTPAnswer big =
      httpRequest(service.port(), "POST", "/api/report", checker::writeReport(expensiveReport(40)));
  ASSERT_EQ(big.Status, 200) << big.Body;
  const std::string page = checker::readReportReceipt(big.Body).Value.URL;
  const std::string ask =
      "GET " + page.substr(page.find("/r/")) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto queued = [&]() -> long {
    HTTPAnswer metrics = httpRequest(service.port(), "GET", "/metrics", "", {signIn});
    const std::string name = "\nquorvel_worker_queue_requests ";
    std::size_t at = metrics.Body.find(name);
    if (metrics.Status != 200 || at == std::string::npos) return -1;
    return std::atol(metrics.Body.c_str() + at + name.size());
  };
  EXPECT_EQ(queued(), 0);

  constexpr int kViews = 6;
  std::vector<int> sockets;
  for (int v = 0; v < kViews; ++v) {
    int fd = connectLoopback(service.port());
    ASSERT_GE(fd, 0);
    timeval patient{240, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    sockets.push_back(fd);
  }
  // Read on a thread, so the views' answers never wait on this one.
  std::vector<int> status(kViews, 0);
  std::atomic<int> answered = 0;
  std::thread reader([&] {
    for (int v = 0; v < kViews; ++v) {
      const std::string answer = readUntilClosed(sockets[v]);
      if (answer.rfind("HTTP/1.1 ", 0) == 0) status[v] = std::atoi(answer.c_str() + 9);
      close(sockets[v]);
      ++answered;
    }
  });
  long most = -1;
  while (answered < kViews) most = std::max(most, queued());
  reader.join();
  for (int v = 0; v < kViews; ++v) EXPECT_EQ(status[v], 200) << "view " << v;
  EXPECT_GE(most, 1) << "no view was ever seen waiting";
  EXPECT_LE(most, kViews - 1);
  EXPECT_EQ(queued(), 0);
}

}  // namespace
}  // namespace reportsvc::testing
