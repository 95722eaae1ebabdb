// GET /downloads/: what is listed and what is not, hashes checked against
// sha256sum's, and a hash kept until the file changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/download_index.h"
#include "service_process.h"

namespace reportsvc {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" and of the empty file (FIPS 180-2 and sha256sum).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class DownloadIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(dir()); }
  std::string dir() const { return temp_.path() + "/downloads"; }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir() + "/" + name, std::ios::binary | std::ios::trunc) << text;
  }
  testing::TempDir temp_;
};

TEST_F(DownloadIndexTest, ListsPlainFilesOnlyWithTheirHashes) {
  write("checker.exe", "abc");
  write("empty.txt", "");
  write(".hidden", "x");
  write("with space", "x");
  fs::create_directory(dir() + "/folder.exe");
  write("../outside.exe", "secret");
  fs::create_symlink(temp_.path() + "/outside.exe", dir() + "/link.exe");
  ASSERT_EQ(mkfifo((dir() + "/pipe.exe").c_str(), 0600), 0);

  DownloadIndex index(dir());
  auto listed = index.list();
  ASSERT_FALSE(listed.Err) << listed.Err.text();
  EXPECT_EQ(downloadListJSON(listed.Value),
            std::string("{\"files\":[{\"name\":\"checker.exe\",\"size\":3,\"sha256\":\"") + kAbc +
                "\"},{\"name\":\"empty.txt\",\"size\":0,\"sha256\":\"" + kEmpty + "\"}]}");
}

TEST_F(DownloadIndexTest, AMissingFolderIsAnEmptyList) {
  DownloadIndex index(temp_.path() + "/nothing-here");
  auto listed = index.list();
  ASSERT_FALSE(listed.Err);
  EXPECT_EQ(downloadListJSON(listed.Value), "{\"files\":[]}");
}

TEST_F(DownloadIndexTest, AHashIsKeptUntilTheFileChanges) {
  const std::string path = dir() + "/checker.exe";
  write("checker.exe", "abc");
  DownloadIndex index(dir());
  ASSERT_EQ(index.list().Value.at(0).SHA256, kAbc);

  // Same size and modification time, other bytes (in place, same inode):
  // the listing still names the hash it computed, so it did not read the
  // file again.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "xyz", 3, 0), 3);
    close(fd);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(index.list().Value.at(0).SHA256, kAbc);

  // A new modification time: hashed again.
  const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_EQ(index.list().Value.at(0).SHA256,
            "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");

  // A new file put in place by rename (how a release replaces it), same
  // size: another inode, hashed again.
  write("next.tmp", "abc");
  fs::rename(dir() + "/next.tmp", path);
  const timespec same[2] = {before.st_atim, later[1]};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
  EXPECT_EQ(index.list().Value.at(0).SHA256, kAbc);

  fs::remove(path);
  EXPECT_TRUE(index.list().Value.empty());
}

}  // namespace
}  // namespace reportsvc
