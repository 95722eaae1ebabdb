// Connection caps and the body-bytes budget, with the connections that
// cross them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "service_process.h"

namespace reportsvc::testing {
namespace {

// Connections held open (idle) until the end of the scope.
struct Held {
  ~Held() {
    for (int fd : Fds) close(fd);
  }
  std::vector<int> Fds;
};

// What a new connection asking for the version gets: the status, or 0 when
// it was closed without an answer.
int versionStatus(std::uint16_t port) {
  return httpRequest(port, "GET", "/api/version").Status;
}

TEST(ConnectionLimitsTest, CapsPerNetworkAndInAll) {
  struct Case {
    const char* Label;
    std::vector<std::string> Args;
    int HeldOpen;
    int Expected;  // for one more connection
  } cases[] = {
      {"per /24: at the cap", {"--connections-per-network", "3"}, 2, 200},
      {"per /24: past the cap, closed at once", {"--connections-per-network", "3"}, 3, 0},
      {"a trusted proxy is exempt from the per-network cap",
       {"--connections-per-network", "3", "--trusted-proxies", "127.0.0.1"},
       5,
       200},
      {"the cap in all holds for trusted proxies too",
       {"--max-connections", "3", "--trusted-proxies", "127.0.0.1"},
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    DataFolder folder;
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"--header-timeout", "120"});
    ServiceProcess service(folder.data, args);
    ASSERT_TRUE(service.started()) << service.log();
    Held held;
    for (int i = 0; i < c.HeldOpen; ++i) {
      int fd = connectLoopback(service.port());
      ASSERT_GE(fd, 0);
      held.Fds.push_back(fd);
    }
    EXPECT_EQ(versionStatus(service.port()), c.Expected);
    if (c.Expected == 0) {
      // A place given back is free again (once the service saw the close).
      close(held.Fds.back());
      held.Fds.pop_back();
      int status = 0;
      for (int attempt = 0; attempt < 200 && status == 0; ++attempt) {
        status = versionStatus(service.port());
        if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(status, 200);
    }
  }
}

TEST(ConnectionLimitsTest, BodiesBeyondTheBudgetAreRefusedBusy) {
  DataFolder folder;
  ServiceProcess service(folder.data, {"--body-memory", "1500000", "--body-timeout", "120"});
  ASSERT_TRUE(service.started()) << service.log();
  const std::string body(1000000, 'x');
  const std::string head =
      "POST /api/report HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // A slow upload holds its declared bytes.
  const std::string started = head + body.substr(0, 100);
  auto startSlow = [&] {
    int fd = connectLoopback(service.port());
    if (fd >= 0) send(fd, started.data(), started.size(), MSG_NOSIGNAL);
    return fd;
  };
  int slow = startSlow();
  ASSERT_GE(slow, 0);
  // The service reads that header soon after; until then a second upload
  // still fits, so ask until one is refused (a bounded number of times).
  // Should the second's header be read first, the slow one is the one
  // refused: it is started again.
  HTTPAnswer refused;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    refused = httpRaw(service.port(), head + body);
    if (refused.Status == 503) break;
    pollfd answered{slow, POLLIN, 0};
    if (poll(&answered, 1, 0) > 0) {
      close(slow);
      slow = startSlow();
      ASSERT_GE(slow, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(refused.Status, 503) << refused.Body;
  EXPECT_FALSE(refused.Headers["retry-after"].empty());

  // Once the slow upload is done, its bytes are free again.
  std::string rest = body.substr(100);
  send(slow, rest.data(), rest.size(), MSG_NOSIGNAL);
  std::string answer = readUntilClosed(slow);
  close(slow);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(httpRaw(service.port(), head + body).Status, 400);
}

}  // namespace
}  // namespace reportsvc::testing
