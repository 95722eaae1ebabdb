// The published checker builds under DATA/downloads/. Only a plain file name
// directly in that folder is ever opened: no separators, no dot names, no
// escapes, and no symbolic link followed at the last step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace reportsvc {

// An open file to send; Fd is -1 when there is none. Owns the descriptor.
class DownloadFile {
 public:
  DownloadFile() = default;
  DownloadFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&& other) noexcept;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  ~DownloadFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over; this object no longer closes it.
  int release();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Is name a file name the downloads may hold: 1 to 128 characters of
// letters, digits, '.', '-', '_', not starting with '.'.
bool isDownloadName(std::string_view name);

// Opens downloadsDir/name for reading when name is a download name and the
// entry is a regular file; otherwise an object without a descriptor.
DownloadFile openDownload(const std::string& downloadsDir, std::string_view name);

}  // namespace reportsvc
