/*
 * Keeps one owner table in service and replaces it whole once a new one has been read. A stamp of
 * the files' metadata decides whether a reload is due, and loading_ admits one background load at
 * a time. The mutex covers just the table pointer and stamp, so readers are not held up by
 * parsing.
 */
#include "ip_owners_files.h"

#include <sys/stat.h>

namespace reportsvc {

IPOwnerFiles::IPOwnerFiles(std::vector<std::string> paths, Log log)
    : paths_(std::move(paths)), log_(std::move(log)) {}

IPOwnerFiles::~IPOwnerFiles() {
  waitForLoader();
}

std::string IPOwnerFiles::stamp() const {
  std::string stamp;
  for (const std::string& path : paths_) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      stamp += "missing;";
      continue;
    }
    stamp += std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
             std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ";";
  }
  return stamp;
}

void IPOwnerFiles::loadWith(const std::string& stamp) {
  auto loaded = loadIPOwnerFiles(paths_);
  if (loaded.Err) {
    log_(loaded.Err.text() + "; keeping the last good address owners");
    return;
  }
  log_(loaded.Value.Summary);
  auto table = std::make_shared<const IPOwnerTable>(std::move(loaded.Value.Table));
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  stamp_ = stamp;
}

void IPOwnerFiles::load() {
  if (paths_.empty()) return;
  loadWith(stamp());
}

void IPOwnerFiles::reloadInBackground(bool force) {
  if (paths_.empty()) return;
  // Taken before the files are read: a file that changes during the load gives a different stamp
  // at the next look and is read again.
  const std::string now = stamp();
  {
    std::lock_guard lock(mutex_);
    // After a failed load() stamp_ is still empty, so the next look differs and retries even if no
    // file changed.
    if (!force && now == stamp_) return;
  }
  if (loading_.exchange(true)) return;
  // The last loader has finished (loading_ was false): join it first.
  if (loader_.joinable()) loader_.join();
  loader_ = std::thread([this, now] {
    loadWith(now);
    {
      // A failed load is not tried again until a file changes once more.
      std::lock_guard lock(mutex_);
      stamp_ = now;
    }
    loading_ = false;
  });
}

void IPOwnerFiles::waitForLoader() {
  if (loader_.joinable()) loader_.join();
}

std::shared_ptr<const IPOwnerTable> IPOwnerFiles::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

}  // namespace reportsvc
