// The address owner tables on the real data (scripts/fetch-ip-owners DIR):
// the time to load asn-ipv4.csv and asn-ipv6.csv into a table, the memory
// the table holds (resident set before and after, and the table's own
// count), and look-ups per second for random IPv4 and IPv6 addresses.
//
//   ip_owners_load DIR [LOOKUPS]
//
// Floors from the same run: for the load, reading the files' bytes and
// counting their lines (what `wc -l` does); for a look-up, the same binary
// search (std::upper_bound) over a plain sorted vector of 32-bit integers
// of the same length as the IPv4 table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/ip_owners.h"

using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident set size in bytes, from /proc/self/statm.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

std::size_t countLines(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  const std::string text = bytes.str();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [LOOKUPS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const long lookups = argc > 2 ? std::atol(argv[2]) : 2000000;
  const std::vector<std::string> files = {dir + "/asn-ipv4.csv", dir + "/asn-ipv6.csv"};

  // Floor of the load: the bytes read and their lines counted.
  auto start = Clock::now();
  std::size_t lines = 0;
  for (const std::string& path : files) lines += countLines(path);
  const double floorLoad = secondsSince(start);

  const long before = residentBytes();
  start = Clock::now();
  auto loaded = reportsvc::loadIPOwnerFiles(files);
  const double load = secondsSince(start);
  if (loaded.Err) {
    std::fprintf(stderr, "%s\n", loaded.Err.text().c_str());
    return 1;
  }
  const long after = residentBytes();
  const reportsvc::IPOwnerTable& table = loaded.Value.Table;

  // Random addresses, made before the clock starts.
  std::mt19937_64 random(17);
  std::vector<checker::IPAddress> v4(static_cast<std::size_t>(lookups));
  std::vector<checker::IPAddress> v6(static_cast<std::size_t>(lookups));
  std::vector<std::uint32_t> keys(static_cast<std::size_t>(lookups));
  for (long i = 0; i < lookups; ++i) {
    const std::uint64_t bits = random();
    for (int b = 0; b < 4; ++b) v4[i].Bytes[b] = static_cast<std::uint8_t>(bits >> (8 * b));
    keys[i] = static_cast<std::uint32_t>(bits);
    v6[i].V6 = true;
    v6[i].Bytes[0] = 0x20;  // global unicast 2000::/3, where the ranges are
    v6[i].Bytes[1] = static_cast<std::uint8_t>(random() & 0x0f);
    const std::uint64_t more = random();
    for (int b = 2; b < 16; ++b) v6[i].Bytes[b] = static_cast<std::uint8_t>(more >> (4 * b));
  }

  std::size_t found = 0;
  start = Clock::now();
  for (const auto& address : v4) found += table.find(address).has_value();
  const double find4 = secondsSince(start);
  start = Clock::now();
  for (const auto& address : v6) found += table.find(address).has_value();
  const double find6 = secondsSince(start);

  // Floor of a look-up: upper_bound over sorted integers, as many as the
  // table holds ranges.
  std::vector<std::uint32_t> sorted(table.ranges());
  std::mt19937 fill(5);
  for (auto& value : sorted) value = fill();
  std::sort(sorted.begin(), sorted.end());
  std::size_t sum = 0;
  start = Clock::now();
  for (std::uint32_t key : keys)
    sum += static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), key) -
                                    sorted.begin());
  const double floorFind = secondsSince(start);

  std::printf("owner table: %zu ranges from %zu lines, %zu malformed lines\n", table.ranges(),
              lines, loaded.Value.Malformed);
  std::printf("load: %.3f s (floor: read and count lines %.3f s, %.1fx)\n", load, floorLoad,
              load / floorLoad);
  std::printf("memory: resident +%.1f MiB across the load; table holds %.1f MiB\n",
              (after - before) / 1048576.0, table.memoryBytes() / 1048576.0);
  std::printf("lookups: IPv4 %.2f M/s (%.0f ns each), IPv6 %.2f M/s (%.0f ns each); %zu found\n",
              lookups / find4 / 1e6, find4 / lookups * 1e9, lookups / find6 / 1e6,
              find6 / lookups * 1e9, found);
  std::printf(
      "floor: upper_bound over %zu sorted integers %.2f M/s (%.0f ns each), IPv4 look-up "
      "%.1fx the floor (checksum %zu)\n",
      sorted.size(), lookups / floorFind / 1e6, floorFind / lookups * 1e9, find4 / floorFind,
      sum % 10);
  return 0;
}
