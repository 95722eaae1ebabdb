// A private, durable (fsync on) PostgreSQL server for a benchmark run of the
// report service: prints the database URL on a line of its own, keeps the
// server until standard input closes, then prints the server's peak memory
// (sampled while it ran) on standard error and removes it.
//
//   temporary_postgres
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "postgres_server.h"

int main() {
  reportsvc::testing::PostgresServer server(/*durable=*/true);
  if (server.startError()) {
    std::fprintf(stderr, "%s\n", server.startError().text().c_str());
    return 1;
  }
  auto url = server.createDatabase();
  if (url.Err) {
    std::fprintf(stderr, "%s\n", url.Err.text().c_str());
    return 1;
  }
  std::printf("%s\n", url.Value.c_str());
  std::fflush(stdout);

  long peakKiB = 0;
  while (true) {
    peakKiB = std::max(peakKiB, server.memoryKiB());
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 250) > 0) {
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  std::fprintf(stderr, "PostgreSQL server peak memory: %ld MiB (PSS over its processes)\n",
               peakKiB / 1024);
  return 0;
}
