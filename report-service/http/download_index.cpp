/*
 * Lists the downloads folder with sizes and SHA-256 hashes, and renders such a list as JSON. list
 * stats each acceptable name and compares it with what the previous listing remembered in known_;
 * on a match it reuses the hash, otherwise it opens the file and hashes it. The new cache is built
 * beside the old one and replaces it once the whole folder has been read. downloadListJSON works
 * on the finished entries alone and needs no lock.
 */
#include "http/download_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "http/downloads.h"

namespace reportsvc {

namespace {

using checker::Error;

// Lets unique_ptr close the directory on every return path, including a failed hash.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The hex SHA-256 of an open file, read to its end.
checker::Result<std::string> hashFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return {{}, Error::make("cannot start a SHA-256")};
  // Files are hashed in 64 KiB pieces, so memory use does not grow with the size of a download.
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return {{}, Error::make("read failed while hashing a download")};
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 167 is 10 * 16 + 7 and becomes "a7". The 32 bytes
  // of a SHA-256 make 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return {hex, Error::none()};
}

}  // namespace

checker::Result<std::vector<DownloadEntry>> DownloadIndex::list() {
  std::vector<DownloadEntry> entries;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory_.c_str()));
  if (!dir) return {entries, Error::none()};
  // Held while files are hashed too: a second caller waits and then finds the hashes in known_
  // instead of computing them again.
  std::lock_guard lock(mutex_);
  std::map<std::string, Known> seen;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (!isDownloadName(name)) continue;
    struct stat info {};
    // The link itself is examined, not its target, so a symbolic link fails the regular-file test.
    if (fstatat(dirfd(dir.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
      continue;
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. The hash stays
    // empty until it is taken from the cache or computed.
    Known now{static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size),
              static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
              ""};
    auto cached = known_.find(name);
    if (cached != known_.end() && cached->second.Inode == now.Inode &&
        cached->second.Size == now.Size && cached->second.ModifiedNs == now.ModifiedNs) {
      now.SHA256 = cached->second.SHA256;
    } else {
      // Hash what openDownload would send: the same checks on the open file.
      DownloadFile file = openDownload(directory_, name);
      // The entry may have been removed or replaced since the stat above; it is then left out and
      // the listing goes on.
      if (file.fd() < 0) continue;
      struct stat opened {};
      if (fstat(file.fd(), &opened) != 0) continue;
      auto hash = hashFile(file.fd());
      // A read error fails the whole listing. known_ has not been replaced yet, so the earlier
      // hashes remain usable.
      if (hash.Err) return {{}, hash.Err};
      // Identity and size come from the descriptor that was hashed, not from the earlier stat by
      // name, which may have seen another file. They are taken before the reading starts, so a
      // later change of size or time leads to a new hash next time.
      now = {
          static_cast<std::uint64_t>(opened.st_ino), static_cast<std::uint64_t>(opened.st_size),
          static_cast<std::int64_t>(opened.st_mtim.tv_sec) * 1'000'000'000 + opened.st_mtim.tv_nsec,
          hash.Value};
    }
    // The entry copies the hash before the next line moves now into the cache; swapped, the
    // listing would carry moved-from text.
    entries.push_back({name, now.Size, now.SHA256});
    seen.emplace(name, std::move(now));
  }
  // Removed files leave the cache with the listing.
  known_ = std::move(seen);
  // readdir promises no order; sorting by name makes listings of an unchanged folder identical.
  std::sort(entries.begin(), entries.end(),
            [](const DownloadEntry& a, const DownloadEntry& b) { return a.Name < b.Name; });
  return {entries, Error::none()};
}

std::string downloadListJSON(const std::vector<DownloadEntry>& entries) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  json.StartObject();
  json.Key("files");
  json.StartArray();
  for (const DownloadEntry& entry : entries) {
    json.StartObject();
    json.Key("name");
    json.String(entry.Name.data(), static_cast<rapidjson::SizeType>(entry.Name.size()));
    json.Key("size");
    json.Uint64(static_cast<std::uint64_t>(entry.Size));
    json.Key("sha256");
    json.String(entry.SHA256.data(), static_cast<rapidjson::SizeType>(entry.SHA256.size()));
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace reportsvc
