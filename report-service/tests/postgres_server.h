// A private PostgreSQL server for tests: its own cluster in a temporary
// folder, reachable only through a Unix socket in that folder, gone when the
// test process ends by any way (a guard process cleans up after a crash).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace reportsvc::testing {

class PostgresServer {
 public:
  // Makes the cluster (initdb) and starts it (pg_ctl). As root, the server
  // runs as the user "postgres" (or "nobody" when there is none), since
  // PostgreSQL refuses to run as root. Check startError() before use.
  // durable=false turns fsync off: fine for tests, not for figures.
  explicit PostgresServer(bool durable = false);
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  const checker::Error& startError() const { return startError_; }

  // Stops (fast shutdown) or starts the server again; the data stays.
  checker::Error stop();
  checker::Error start();

  // A "postgresql://" URL of database on this server.
  std::string url(const std::string& database) const;
  // Makes a new empty database (options as CREATE DATABASE takes them);
  // its URL.
  checker::Result<std::string> createDatabase(const std::string& options = "");

  // The postmaster's process ID from its PID file (present while it runs),
  // else -1.
  pid_t serverPID() const;
  // The memory the server uses now, in KiB: the proportional set size of
  // the postmaster and its children (shared memory split among them).
  long memoryKiB() const;

  // What initdb, pg_ctl and the server wrote, for failure messages.
  std::string log() const;

 private:
  checker::Error run(const std::vector<std::string>& argv);
  void startGuard();

  std::string folder_;  // socket, log and data, all inside
  std::string binDir_;
  uid_t uid_ = 0;  // who the server runs as; ours unless we are root
  gid_t gid_ = 0;
  bool asOtherUser_ = false;
  bool running_ = false;
  int guardPipe_ = -1;
  pid_t guardPid_ = -1;
  int databases_ = 0;
  checker::Error startError_;
};

}  // namespace reportsvc::testing
