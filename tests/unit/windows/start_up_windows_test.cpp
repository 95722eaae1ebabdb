// The Windows start-up takes the process's Winsock session, and the
// platform's own Winsock users never give one back: before the start-up no
// socket can be made, after it one can, also once those users have run on
// many threads at once. Run in a process of its own, in which nothing has
// touched Winsock yet.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/reverse_lookup.h"
#include "platform/startup.h"

namespace {

using namespace std::chrono_literals;

// 0 when a socket can be made now, else the Winsock error.
int socketFailure() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  closesocket(s);
  return 0;
}

[[noreturn]] void socketsAroundStartUp() {
  int before = socketFailure();
  checker::platform::startProcess();
  int after = socketFailure();
  // The calls that once took and gave back a session each: sockets, the
  // address parser, and a reverse lookup (of no address, so it asks no
  // resolver), all at once as the hop-name workers and the probes run.
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        auto s =
            checker::platform::connectUDP("127.0.0.1", 9, std::chrono::steady_clock::now() + 5s);
        (void)checker::platform::reverseLookupName("not an address");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int afterUse = socketFailure();
  std::fprintf(stderr, "socket before start-up: %d; after: %d; after the platform's use: %d\n",
               before, after, afterUse);
  std::fflush(stderr);
  std::_Exit(before == WSANOTINITIALISED && after == 0 && afterUse == 0 ? 0 : 1);
}

TEST(WindowsStartUpDeathTest, TakesWinsockForTheWholeRun) {
  EXPECT_EXIT(socketsAroundStartUp(), ::testing::ExitedWithCode(0),
              "socket before start-up: 10093; after: 0; after the platform's use: 0");
}

}  // namespace
