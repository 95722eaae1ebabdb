// The service under slow clients, crashes, signals and concurrent writers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "service_process.h"
#include "storage/document_compression.h"

namespace reportsvc::testing {
namespace {

std::string tokenOf(const std::string& url) {
  return url.substr(url.rfind('/') + 1);
}

// The stored document of the report with this link token, read straight
// from the database file.
std::string storedDocument(const std::string& database, const std::string& token) {
  sqlite3* db = nullptr;
  std::string document;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT document FROM reports WHERE token = ?1", -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, token.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const bool compressed = sqlite3_column_type(statement, 0) == SQLITE_BLOB;
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      document.assign(bytes ? bytes : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
      if (compressed) document = expandDocument(document).value_or("");
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return document;
}

TEST(ServiceCrashTest, KillDuringUpdatesKeepsTheLastAcknowledgedDocument) {
  DataFolder folder;
  std::string database = folder.data + "/reports.db";
  auto service = std::make_unique<ServiceProcess>(folder.data);
  ASSERT_TRUE(service->started()) << service->log();

  // Two writers, each on a report of its own, so that each one's last
  // acknowledged update is known exactly: after the kill the stored
  // document is that update, or the one that was in flight.
  constexpr int kWriters = 2;
  checker::ReportReceipt receipts[kWriters];
  for (auto& receipt : receipts) {
    HTTPAnswer created = httpRequest(service->port(), "POST", "/api/report",
                                     checker::writeReport(sampleReport(10, 15, "update-0")));
    ASSERT_EQ(created.Status, 200) << created.Body;
    receipt = checker::readReportReceipt(created.Body).Value;
  }
  std::atomic<int> acknowledged[kWriters] = {0, 0};
  std::atomic<int> running{kWriters};
  std::atomic<bool> stop{false};
  std::uint16_t port = service->port();
  auto writer = [&](int index) {
    for (int n = 1; !stop && n < 100000; ++n) {
      std::string body = checker::writeReport(sampleReport(10, 15, "update-" + std::to_string(n)));
      if (httpRequest(port, "PUT", "/api/report/" + receipts[index].Key, body).Status != 200) break;
      acknowledged[index] = n;
    }
    --running;
  };
  std::thread a(writer, 0), b(writer, 1);
  // Until each writer had 20 updates acknowledged, or both stopped early (a
  // failed PUT), or a bound that only catches a hang.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((acknowledged[0] < 20 || acknowledged[1] < 20) && running > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service->kill9();
  stop = true;
  a.join();
  b.join();
  ASSERT_GE(acknowledged[0], 20) << "a writer stopped early\n" << service->log();
  ASSERT_GE(acknowledged[1], 20) << "a writer stopped early\n" << service->log();

  std::string playerIPs[kWriters];
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    std::string document = storedDocument(database, tokenOf(receipts[i].URL));
    auto read = checker::readReport(document);
    ASSERT_FALSE(read.Err) << read.Err.text();
    int stored = std::stoi(read.Value.PlayerIP.substr(std::string("update-").size()));
    int last = acknowledged[i];
    EXPECT_TRUE(stored == last || stored == last + 1)
        << "stored update " << stored << ", last acknowledged " << last;
    EXPECT_EQ(document, checker::writeReport(sampleReport(10, 15, read.Value.PlayerIP)));
    playerIPs[i] = read.Value.PlayerIP;
  }

  service = std::make_unique<ServiceProcess>(folder.data);
  ASSERT_TRUE(service->started()) << service->log();
  for (int i = 0; i < kWriters; ++i) {
    HTTPAnswer page = httpRequest(service->port(), "GET", "/r/" + tokenOf(receipts[i].URL));
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find(playerIPs[i]), std::string::npos);
    EXPECT_EQ(httpRequest(service->port(), "PUT", "/api/report/" + receipts[i].Key,
                          checker::writeReport(sampleReport(1, 1, "after")))
                  .Status,
              200);
  }
}

TEST(ServiceConcurrencyTest, ConcurrentUpdatesNeverMix) {
  DataFolder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started());
  HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report",
                                   checker::writeReport(sampleReport(1, 1, "start")));
  ASSERT_EQ(created.Status, 200) << created.Body;
  auto receipt = checker::readReportReceipt(created.Body).Value;
  std::vector<std::string> documents;
  for (int i = 0; i < 4; ++i)
    documents.push_back(
        checker::writeReport(sampleReport(1 + i * 3, 15, "writer-" + std::to_string(i))));
  std::vector<std::thread> writers;
  std::atomic<int> refused{0};
  // 4 x 16: within the burst of updates one report key may send at once.
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      for (int n = 0; n < 16; ++n)
        if (httpRequest(service.port(), "PUT", "/api/report/" + receipt.Key, documents[i]).Status !=
            200)
          ++refused;
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(refused, 0) << "updates refused under concurrent writes\n" << service.log();
  std::string stored = storedDocument(folder.data + "/reports.db", tokenOf(receipt.URL));
  EXPECT_NE(std::find(documents.begin(), documents.end(), stored), documents.end());
}

TEST(ServiceSlowClientTest, TricklingConnectionsDoNotHoldUpOthers) {
  DataFolder folder;
  // 200 connections from one address: above the default cap per network.
  ServiceProcess service(folder.data,
                         {"--header-timeout", "60", "--connections-per-network", "1000"});
  ASSERT_TRUE(service.started());
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connectLoopback(service.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string header = "PUT /api/report/xxxxxxxxxxxxxxxxxxxxxxxx HTTP/1.1\r\nHost: x\r\n";
  // Three rounds of one header byte a second on every slow connection,
  // with a valid request between each round.
  for (int round = 0; round < 3; ++round) {
    for (int fd : slow) send(fd, header.data() + round, 1, MSG_NOSIGNAL);
    auto start = std::chrono::steady_clock::now();
    HTTPAnswer answer = httpRequest(service.port(), "GET", "/api/version");
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.Status, 200);
    RecordProperty(
        "answer_ms_round_" + std::to_string(round),
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : slow) close(fd);
}

TEST(ServiceSlowClientTest, HeaderAndBodyTimeLimitsCutSlowClients) {
  DataFolder folder;
  ServiceProcess service(folder.data, {"--header-timeout", "1", "--body-timeout", "1"});
  ASSERT_TRUE(service.started());
  struct Case {
    const char* Label;
    std::string Sent;
  } cases[] = {
      {"idle", ""},
      {"half a header", "GET /api/version HTTP/1.1\r\nHost"},
      {"half a body", "PUT /api/report/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    int fd = connectLoopback(service.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    send(fd, c.Sent.data(), c.Sent.size(), MSG_NOSIGNAL);
    // The server closes the connection (recv gives 0 or an error) after
    // the 1 second it was given, well before the 10-second default and the
    // socket's own 20-second receive bound; the upper bound leaves a loaded
    // machine several seconds.
    char buffer[256];
    ssize_t got;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    int error = errno;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(got == 0 || error == ECONNRESET) << "errno " << error;
    EXPECT_GE(elapsed.count(), 500) << "cut before its time";
    EXPECT_LT(elapsed.count(), 7000) << "the 1-second limit was not applied";
    close(fd);
  }
}

// Waits until the service has taken in everything sent on the client
// socket fd: the kernel's receive queue of the service's end of that
// connection (in /proc/net/tcp) is empty. A bound catches a hang only.
bool waitUntilServiceRead(std::uint16_t servicePort, int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X", servicePort,
                ntohs(local.sin_port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
      std::size_t at = line.find(wanted);
      if (at == std::string::npos) continue;
      // "sl local remote st tx_queue:rx_queue ..."
      std::istringstream fields(line.substr(at));
      std::string localAddress, remoteAddress, state, queues;
      fields >> localAddress >> remoteAddress >> state >> queues;
      std::size_t colon = queues.find(':');
      if (colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServiceSignalTest, TermLetsTheRequestInFlightFinish) {
  DataFolder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started());
  std::string body = checker::writeReport(sampleReport(1, 1, "in-flight"));
  int fd = connectLoopback(service.port());
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /api/report HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  std::string first = head + body.substr(0, 10);
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  // In flight once the service has read the header.
  ASSERT_TRUE(waitUntilServiceRead(service.port(), fd));
  int idle = connectLoopback(service.port());
  ASSERT_GE(idle, 0);
  ::kill(service.pid(), SIGTERM);
  ASSERT_TRUE(service.waitForLog("SIGTERM"));
  std::string rest = body.substr(10);
  send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string answer = readUntilClosed(fd);
  close(fd);
  char buffer[16];
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // Closed: an end of stream, or a reset when it was still in the backlog.
  ssize_t got = recv(idle, buffer, sizeof buffer, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " errno " << errno;
  close(idle);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0) << service.log();
}

TEST(ServiceSignalTest, ServerListReloadsAndKeepsTheLastGoodOne) {
  DataFolder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started());
  std::string path = folder.data + "/servers.json";
  std::string good = httpRequest(service.port(), "GET", "/api/servers").Body;
  EXPECT_NE(good.find("192.0.2.1"), std::string::npos);

  writeFile(path, R"([{"name":"B","host":"192.0.2.2","ports":["1"]}])");
  ::kill(service.pid(), SIGHUP);
  ASSERT_TRUE(
      service.waitForLog(path + " is malformed: line 1: a port must be a number, not a text"))
      << service.log();
  EXPECT_EQ(httpRequest(service.port(), "GET", "/api/servers").Body, good);

  // A good file is picked up without a signal.
  writeFile(path, R"([{"name":"C","host":"192.0.2.3","ports":[3]}])");
  bool changed = false;
  for (int i = 0; i < 200 && !changed; ++i) {
    changed = httpRequest(service.port(), "GET", "/api/servers").Body.find("192.0.2.3") !=
              std::string::npos;
    if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(changed);
}

// What a provider's start-up shows: readiness told to systemd once it
// listens, and stopping once asked; the old spelling of the published
// checker version working with a warning; a warning in the log and on the
// incidents page while the provider's network is not set, and neither once
// it is.
TEST(ServiceStartTest, ReadinessWarningsAndTheOldVersionOption) {
  DataFolder folder;
  const std::string socketPath = folder.root.path() + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval patient{20, 0};
  setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  auto received = [&] {
    char buffer[256];
    ssize_t n = recv(notify, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  const std::string password = folder.root.path() + "/password";
  writeFile(password, "correct horse battery staple\n");
  const std::string signIn =
      "Authorization: Basic c3VwcG9ydDpjb3JyZWN0IGhvcnNlIGJhdHRlcnkgc3RhcGxl";
  const std::string notice = "Provider prefixes and AS numbers are not set";

  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  ServiceProcess old(folder.data, {"--version", "2.1.0", "--support-password-file", password});
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(old.started()) << old.log();
  EXPECT_EQ(received(), "READY=1");
  EXPECT_NE(old.log().find("warning: --version TEXT is the old name of --checker-version"),
            std::string::npos)
      << old.log();
  EXPECT_NE(old.log().find("warning: neither --provider-prefixes nor --provider-asns is set"),
            std::string::npos);
  EXPECT_EQ(
      checker::readVersionInfo(httpRequest(old.port(), "GET", "/api/version").Body).Value.Version,
      "2.1.0");
  HTTPAnswer page = httpRequest(old.port(), "GET", "/support/incidents", "", {signIn});
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Body.find(notice), std::string::npos);
  EXPECT_EQ(old.stop(), 0);
  EXPECT_EQ(received(), "STOPPING=1");
  close(notify);

  ServiceProcess configured(folder.data, {"--checker-version", "2.1.1", "--provider-asns",
                                          "AS64500", "--support-password-file", password});
  ASSERT_TRUE(configured.started()) << configured.log();
  EXPECT_EQ(configured.log().find("warning"), std::string::npos) << configured.log();
  EXPECT_EQ(checker::readVersionInfo(httpRequest(configured.port(), "GET", "/api/version").Body)
                .Value.Version,
            "2.1.1");
  page = httpRequest(configured.port(), "GET", "/support/incidents", "", {signIn});
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Body.find(notice), std::string::npos);
}

TEST(ServiceRetentionTest, OldReportsAreDeletedByTheService) {
  DataFolder folder;
  std::string database = folder.data + "/reports.db";
  std::string oldToken, newToken;
  {
    ServiceProcess service(folder.data);
    ASSERT_TRUE(service.started());
    for (std::string* token : {&oldToken, &newToken}) {
      HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report",
                                       checker::writeReport(sampleReport(1, 1, "r")));
      *token = tokenOf(checker::readReportReceipt(created.Body).Value.URL);
    }
    EXPECT_EQ(service.stop(), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  std::string sql =
      "UPDATE reports SET created_ms = created_ms - 8 * 86400000 WHERE token = '" + oldToken + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  ServiceProcess service(folder.data, {"--retention-days", "7"});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(service.waitForLog("retention: deleted 1"));
  EXPECT_EQ(httpRequest(service.port(), "GET", "/r/" + oldToken).Status, 404);
  EXPECT_EQ(httpRequest(service.port(), "GET", "/r/" + newToken).Status, 200);
}

TEST(ServiceBackupTest, BackupWhileRunningIsComplete) {
  DataFolder folder;
  ServiceProcess service(folder.data);
  ASSERT_TRUE(service.started());
  HTTPAnswer created = httpRequest(service.port(), "POST", "/api/report",
                                   checker::writeReport(sampleReport(3, 3, "backed-up")));
  std::string token = tokenOf(checker::readReportReceipt(created.Body).Value.URL);
  std::string copy = folder.root.path() + "/copy.db";
  std::string command =
      std::string(REPORT_SERVICE_BINARY) + " backup " + copy + " --data " + folder.data;
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(storedDocument(copy, token).find("backed-up"), std::string::npos);
}

}  // namespace
}  // namespace reportsvc::testing

namespace reportsvc::testing {
namespace {

TEST(ServiceTLSTest, ServesHTTPSWithTheGivenCertificate) {
  DataFolder folder;
  std::string fixtures = REPORT_SERVICE_TLS_FIXTURES;
  // The key file must be the service's own: copy it with private modes.
  std::string key = folder.root.path() + "/tls.key";
  writeFile(key, readFile(fixtures + "/self_signed.key"), 0600);
  ServiceProcess service(folder.data,
                         {"--tls-cert", fixtures + "/self_signed.crt", "--tls-key", key});
  ASSERT_TRUE(service.started()) << service.log();
  std::string out = folder.root.path() + "/answer";
  std::string command = "curl -s --max-time 20 --cacert " + fixtures + "/self_signed.crt -o " +
                        out + " https://127.0.0.1:" + std::to_string(service.port()) +
                        "/api/version";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(checker::readVersionInfo(readFile(out)).Value.Version, "2.0.13");
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_EQ(httpRequest(service.port(), "GET", "/api/version").Status, 0);
}

}  // namespace
}  // namespace reportsvc::testing
