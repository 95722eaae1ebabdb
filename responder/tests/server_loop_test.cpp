// The event loop in process: what happens when the kernel fails it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>

#include "responder_process.h"
#include "server.h"

namespace responder::testing {
namespace {

std::set<int> epollDescriptors() {
  std::set<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[64] = {};
    if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:[eventpoll]")
      found.insert(std::atoi(entry->d_name));
  }
  closedir(dir);
  return found;
}

// A failing epoll_wait must end the loop with an error, so that the process
// exits non-zero and its supervisor restarts it.
TEST(ServerLoopTest, FailingWaitEndsWithAnError) {
  Options options;
  options.Ports = {freePort()};
  options.BindAddresses = {"127.0.0.1"};
  // The server blocks SIGTERM and SIGINT for its signal descriptor; give the
  // other tests of this process their mask back.
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::set<int> before = epollDescriptors();
  auto server = Server::open(options, kTestKey);
  ASSERT_FALSE(server.Err) << server.Err.text();
  std::set<int> after = epollDescriptors();
  int epoll = -1;
  for (int fd : after)
    if (!before.count(fd)) epoll = fd;
  ASSERT_GE(epoll, 0);
  // Put a plain file where the epoll descriptor was: epoll_wait fails (EINVAL).
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(dup2(devNull, epoll), epoll);
  close(devNull);
  checker::Error err = server.Value->run();
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("epoll_wait"), std::string::npos) << err.text();
  server.Value.reset();
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

}  // namespace
}  // namespace responder::testing
