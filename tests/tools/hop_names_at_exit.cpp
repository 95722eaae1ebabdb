// Leaves hop-name lookups running when main returns, the way a resolver that
// cannot be abandoned does, and must still exit cleanly with status 0.
// Argument: how many hops (default 20).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/startup.h"
#include "trace/resolve.h"

int main(int argc, char** argv) {
  // As the checker's main does: without it no lookup would start at all.
  checker::platform::startProcess();
  int count = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<checker::HopInfo> hops;
  for (int i = 1; i <= count; ++i) {
    checker::HopInfo hop;
    hop.TTL = i;
    hop.IP = "192.0.2." + std::to_string(i % 250 + 1);
    hops.push_back(hop);
  }
  auto stuck = [](const std::string& address) -> checker::Result<std::string> {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return {address + ".late.example", checker::Error::none()};
  };
  hops = checker::resolveHostsWith(std::move(hops), stuck, std::chrono::milliseconds(200));
  for (const checker::HopInfo& hop : hops)
    if (!hop.Host.empty()) return 3;
  std::printf("returned with %zu hops\n", hops.size());
  return 0;
}
