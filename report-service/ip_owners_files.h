// The address owner tables of --ip-owners: read at start, then reloaded when
// one of the files changes (like servers.json) or on request (SIGHUP). A
// table that cannot be read keeps the last good one in service; a large
// table is read on a thread of its own so the caller never waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/ip_owners.h"

namespace reportsvc {

class IPOwnerFiles {
 public:
  using Log = std::function<void(const std::string&)>;
  IPOwnerFiles(std::vector<std::string> paths, Log log);
  ~IPOwnerFiles();
  IPOwnerFiles(const IPOwnerFiles&) = delete;
  IPOwnerFiles& operator=(const IPOwnerFiles&) = delete;

  // Reads the files now, on the caller's thread (at start).
  void load();
  // When any file's modification time, size or inode changed since the last
  // look (always when force is set), reads them again on a loader thread;
  // a look while a load runs does nothing.
  void reloadInBackground(bool force);
  // Waits for a load the loader thread is doing (tests, shutdown).
  void waitForLoader();

  // The table in service; null until a load succeeded or without files.
  std::shared_ptr<const IPOwnerTable> table() const;

 private:
  std::string stamp() const;
  void loadWith(const std::string& stamp);

  std::vector<std::string> paths_;
  Log log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const IPOwnerTable> table_;
  std::string stamp_;
  std::atomic<bool> loading_{false};
  std::thread loader_;
};

}  // namespace reportsvc
