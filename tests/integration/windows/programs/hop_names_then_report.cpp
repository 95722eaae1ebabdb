// "hop_names_then_report SERVICE ROUNDS HOPS": round after round, the names
// of a route's HOPS hops (203.0.113.1 up) looked up as a check pass does
// after each trace (resolveHosts: one worker per hop), then the same lookups
// once more through the platform's reverse lookup on HOPS threads released
// at the same moment (the hop-name workers start within microseconds of each
// other; here they start together every time), then a report create to
// SERVICE over WinHTTP, as the pass does after its first target. Every hop
// must get its name from the resolver (a DNS stand-in: run only in a network
// namespace whose resolver it is) and every create must be answered. Exit
// status: 0 when all rounds went so, 1 when a create failed, 3 when a hop
// went unnamed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "formats/records.h"
#include "platform/reverse_lookup.h"
#include "platform/startup.h"
#include "service/service.h"
#include "trace/resolve.h"

namespace {

std::string nameOf(std::int64_t ttl) {
  return "hop" + std::to_string(ttl) + ".route.example";
}

// The names of the route's addresses, each looked up on a thread of its own,
// all let go at once.
std::vector<std::string> lookUpTogether(const std::vector<checker::HopInfo>& route) {
  std::vector<std::string> names(route.size());
  std::atomic<std::size_t> waiting{route.size()};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < route.size(); ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() != 0) std::this_thread::yield();
      names[i] = checker::platform::reverseLookupName(route[i].IP).Value;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  // First, as the checker's main does.
  checker::platform::startProcess();
  if (argc < 4) return 2;
  const checker::ServiceSettings settings{argv[1], {"", ""}};
  const int rounds = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  std::vector<checker::HopInfo> route;
  for (int i = 1; i <= count; ++i) {
    checker::HopInfo hop;
    hop.TTL = i;
    hop.IP = "203.0.113." + std::to_string(i);
    route.push_back(hop);
  }
  checker::Report report = checker::reportTemplate();
  report.Timestamp = "2025-03-14T09:26:53+03:00";
  report.PlayerIP = "127.0.0.1";
  for (int round = 1; round <= rounds; ++round) {
    std::vector<checker::HopInfo> named = checker::resolveHosts(route);
    std::vector<std::string> together = lookUpTogether(route);
    for (std::size_t i = 0; i < route.size(); ++i) {
      std::string expected = nameOf(route[i].TTL);
      if (named[i].Host != expected || together[i] != expected) {
        std::printf("round %d: hop %s named \"%s\", then \"%s\"\n", round, route[i].IP.c_str(),
                    named[i].Host.c_str(), together[i].c_str());
        return 3;
      }
    }
    checker::Result<checker::ReportReceipt> receipt = checker::sendReport(settings, report);
    if (receipt.Err) {
      std::printf("round %d: create failed: %s\n", round, receipt.Err.text().c_str());
      return 1;
    }
  }
  std::printf("%d rounds of twice %d hop names and a create: all answered\n", rounds, count);
  return 0;
}
