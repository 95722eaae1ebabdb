// GET /downloads/: the published files with their size and SHA-256, so a
// player or a provider can check a download. A file's hash is computed once
// and kept until the file changes (another inode, size or modification
// time), so listing costs a directory read and a stat per file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace reportsvc {

struct DownloadEntry {
  std::string Name;
  std::uint64_t Size = 0;
  std::string SHA256;  // lower-case hex
};

class DownloadIndex {
 public:
  explicit DownloadIndex(std::string directory) : directory_(std::move(directory)) {}

  // The regular files of the folder that isDownloadName accepts, by name;
  // symbolic links and anything else are left out, as openDownload refuses
  // them. A missing folder is an empty list.
  checker::Result<std::vector<DownloadEntry>> list();

 private:
  struct Known {
    std::uint64_t Inode = 0;
    std::uint64_t Size = 0;
    std::int64_t ModifiedNs = 0;
    std::string SHA256;
  };

  std::string directory_;
  std::mutex mutex_;
  std::map<std::string, Known> known_;
};

// {"files":[{"name":..,"size":..,"sha256":..},...]}
std::string downloadListJSON(const std::vector<DownloadEntry>& entries);

}  // namespace reportsvc
