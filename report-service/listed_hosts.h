// The addresses of the host names on the server list, resolved by the
// service itself so the verdicts can tell the target among a route's hops by
// its address rather than by a reverse name it may not have. Every lookup
// has a deadline; the answers are kept until the list is refreshed (a name
// whose lookup fails keeps its last good answer), and lookups run on a
// thread of their own, so no request waits for DNS.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "diagnosis/diagnosis.h"

namespace reportsvc {

// The names of a server list (JSON) that need resolving: hosts that are no
// address literal, once each, at most limit of them.
std::vector<std::string> listedHostNames(std::string_view serverList, std::size_t limit = 1024);

// The system resolver: every address (IPv4 and IPv6) of name. Blocks.
checker::Result<std::vector<checker::IPAddress>> resolveWithSystem(const std::string& name);

class ListedHosts {
 public:
  using Resolve =
      std::function<checker::Result<std::vector<checker::IPAddress>>(const std::string& name)>;
  using Log = std::function<void(const std::string&)>;

  // resolve may block: each call runs on a detached thread and is given up
  // at timeout (its answer, should it come, is dropped).
  ListedHosts(Resolve resolve, std::chrono::milliseconds timeout, Log log);
  ~ListedHosts();
  ListedHosts(const ListedHosts&) = delete;
  ListedHosts& operator=(const ListedHosts&) = delete;

  // Resolves names (all at once, within one timeout) on the refresh thread
  // and then serves their answers; names no longer listed are dropped. A
  // refresh asked for while one runs follows it with the latest names.
  void refresh(std::vector<std::string> names);
  // Waits until no refresh is running or waiting (tests, shutdown).
  void waitForRefresh();

  // The answers in service; never null.
  std::shared_ptr<const ListedAddresses> current() const;

 private:
  void run();
  ListedAddresses resolveAll(const std::vector<std::string>& names) const;

  Resolve resolve_;
  std::chrono::milliseconds timeout_;
  Log log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const ListedAddresses> current_;
  std::optional<std::vector<std::string>> waiting_;  // names of the next refresh
  bool running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace reportsvc
