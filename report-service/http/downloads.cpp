/*
 * Opens a published file by name and passes its descriptor around with a single owner.
 * openDownload checks the name, opens it relative to the folder and accepts it only if the open
 * descriptor is a regular file. DownloadFile closes that descriptor unless release has handed it
 * over.
 */
#include "http/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reportsvc {

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(other.release()), size_(other.size_) {}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak when overwritten.
    if (fd_ >= 0) close(fd_);
    size_ = other.size_;
    fd_ = other.release();
  }
  return *this;
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) close(fd_);
}

int DownloadFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool isDownloadName(std::string_view name) {
  // Refusing a leading dot also rules out "." and "..".
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

DownloadFile openDownload(const std::string& downloadsDir, std::string_view name) {
  if (!isDownloadName(name)) return {};
  int dir = open(downloadsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way it returns and the type
  // test below turns it down.
  int fd = openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  close(dir);
  if (fd < 0) return {};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return {};
  }
  return DownloadFile(fd, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace reportsvc
