// The responders' management endpoints file: what it must hold, the key
// files' modes, and its reload keeping the last good endpoints.
#include "management_endpoints.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace reportsvc::testing {
namespace {

// Gives each test a directory of its own and removes it with everything in it afterwards. When
// mkdtemp fails, path_ stays empty, and the destructor tests for that so remove_all is not called
// on an empty path.
class TempDir {
 public:
  TempDir() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // six X characters in place.
    char pattern[] = "/tmp/management-endpoints-XXXXXX";
    if (mkdtemp(pattern)) path_ = pattern;
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the file rather than rewriting it: the unlink lets a file left read-only, such as one
// with mode 0400, be written anew by an ordinary user. The assertions return from this helper
// only, so a test goes on after a failed write, though it is marked as failed.
void writeFile(const std::string& path, const std::string& text, int mode = 0600) {
  ::unlink(path.c_str());
  // The umask trims the mode given here: 0620 under umask 022 would become 0600 and the file would
  // no longer be one to refuse. The fchmod after the write sets the exact mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

// Exactly 32 bytes, the only length the reader accepts; the short and long keys below are cut from
// it or added to it.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// Pastes its arguments into the JSON unescaped, so they must hold no quotes or backslashes.
std::string entry(const std::string& host, const std::string& management,
                  const std::string& keyFile) {
  return R"({"host":")" + host + R"(","management":")" + management + R"(","key_file":")" +
         keyFile + R"("})";
}

class ManagementEndpointsTest : public ::testing::Test {
 protected:
  // The key is written with a line feed after it, so every test that reads game.key also relies on
  // one line end not counting towards the 32 bytes.
  void SetUp() override { writeFile(dir_.path() + "/game.key", kKey + "\n", 0600); }
  // Passes the temporary directory as the folder for relative key_file names, which is why the
  // entries can say just game.key. By default no credentials directory is given.
  checker::Result<ManagementEndpoints> read(const std::string& text,
                                            const std::string& credentials = "") {
    return readManagementEndpoints(text, dir_.path(), credentials);
  }
  TempDir dir_;
};

TEST_F(ManagementEndpointsTest, AFileThatDoesNotHoldEndpointsIsRefusedWithWhy) {
  // One file for each way a key is refused. The keys in open.key and group.key are good and only
  // their modes are wrong; the others have the right mode and a wrong length: 31 bytes, 33 bytes,
  // and 32 bytes followed by two line feeds where only one is forgiven.
  writeFile(dir_.path() + "/open.key", kKey, 0644);
  writeFile(dir_.path() + "/group.key", kKey, 0620);
  writeFile(dir_.path() + "/short.key", kKey.substr(1), 0600);
  writeFile(dir_.path() + "/long.key", kKey + "x", 0600);
  writeFile(dir_.path() + "/two-lines.key", kKey + "\n\n", 0600);
  std::filesystem::create_directories(dir_.path() + "/folder.key");
  // Error is a fragment looked for anywhere in the message, so the wording around it may change
  // without breaking the table.
  const struct {
    std::string Text;
    std::string Error;
  } cases[] = {
      {"{", "not JSON"},
      {R"({"host":"a"})", "expected a JSON array"},
      {R"([1])", "entry 1: expected an object"},
      {"[" + entry("a", "192.0.2.1:7301", "game.key") +
           R"(,{"host":"b","management":"192.0.2.2:1"}])",
       "entry 2: key_file is missing"},
      {R"([{"host":"a","management":"192.0.2.1:7301","key_file":"game.key","keyfile":"x"}])",
       "entry 1: unknown member \"keyfile\""},
      {R"([{"host":"a","management":7301,"key_file":"game.key"}])", "management must be a text"},
      {"[" + entry("a", "game.example:7301", "game.key") + "]", "numeric address"},
      {"[" + entry("a", "192.0.2.1", "game.key") + "]", "numeric address"},
      {"[" + entry("a", "192.0.2.1:0", "game.key") + "]", "numeric address"},
      {"[" + entry("a", "192.0.2.1:65536", "game.key") + "]", "numeric address"},
      {"[" + entry("a", "2001:db8::1:7301", "game.key") + "]", "numeric address"},
      {"[" + entry("a", "[192.0.2.1]:7301", "game.key") + "]", "numeric address"},
      {"[" + entry("Game.Example.", "192.0.2.1:7301", "game.key") + "," +
           entry("game.example", "192.0.2.2:7301", "game.key") + "]",
       "entry 2: host game.example is listed twice"},
      {"[" + entry("a", "192.0.2.1:7301", "missing.key") + "]", "missing.key cannot be read"},
      {"[" + entry("a", "192.0.2.1:7301", "open.key") + "]", "(mode 0644): make it mode 0600"},
      {"[" + entry("a", "192.0.2.1:7301", "group.key") + "]", "(mode 0620)"},
      {"[" + entry("a", "192.0.2.1:7301", "short.key") + "]", "exactly 32 bytes, it has 31"},
      {"[" + entry("a", "192.0.2.1:7301", "long.key") + "]", "exactly 32 bytes, it has more"},
      {"[" + entry("a", "192.0.2.1:7301", "two-lines.key") + "]", "exactly 32 bytes"},
      {"[" + entry("a", "192.0.2.1:7301", "folder.key") + "]", "is not a regular file"},
  };
  for (const auto& c : cases) {
    // The local result hides the fixture's method of the same name, hence the this-> in the call.
    auto read = this->read(c.Text);
    ASSERT_TRUE(read.Err) << c.Text;
    EXPECT_NE(read.Err.text().find(c.Error), std::string::npos)
        << c.Text << "\n  said: " << read.Err.text();
  }
}

TEST_F(ManagementEndpointsTest, EntriesReadWithTheirKeysAndAreFoundByHost) {
  // Mode 0400 is as good as 0600, and a CR LF pair counts as one line end, like the single line
  // feed in game.key.
  writeFile(dir_.path() + "/crlf.key", kKey + "\r\n", 0400);
  // The first host is written with capitals and a final dot but is found below in lower case
  // without the dot. The second address loses its brackets and is given in lower case, and its key
  // is named by an absolute path.
  auto read =
      this->read("[" + entry("Game-1.Example.NET.", "203.0.113.10:7301", "game.key") + "," +
                 entry("203.0.113.11", "[2001:DB8::1]:7302", dir_.path() + "/crlf.key") + "]");
  ASSERT_FALSE(read.Err) << read.Err.text();
  EXPECT_EQ(read.Value.size(), 2u);
  const ManagementEndpoint* first = read.Value.find("game-1.example.net");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Address, "203.0.113.10");
  EXPECT_EQ(first->Port, 7301);
  EXPECT_EQ(first->Key, kKey);
  const ManagementEndpoint* second = read.Value.find("203.0.113.11");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Address, "2001:db8::1");
  EXPECT_EQ(second->Key, kKey);
  EXPECT_EQ(read.Value.find("203.0.113.12"), nullptr);
}

// As the responder: a key of another user is refused; one in systemd's
// credentials directory may have any mode (systemd made it so).
TEST_F(ManagementEndpointsTest, KeyOwnersAndTheCredentialsDirectory) {
  const std::string credentials = dir_.path() + "/credentials";
  std::filesystem::create_directories(credentials);
  writeFile(credentials + "/management-key", kKey, 0644);
  // The same 0644 file is accepted when its directory is named as the credentials directory and
  // refused when it is not, so the location alone makes the difference.
  EXPECT_FALSE(
      read("[" + entry("a", "192.0.2.1:7301", credentials + "/management-key") + "]", credentials)
          .Err);
  EXPECT_TRUE(
      this->read("[" + entry("a", "192.0.2.1:7301", credentials + "/management-key") + "]").Err);
  // The skip comes after the mode checks, so those run for an ordinary user too; only the part
  // that needs chown is left out.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  writeFile(dir_.path() + "/theirs.key", kKey, 0600);
  ASSERT_EQ(chown((dir_.path() + "/theirs.key").c_str(), 65534, 65534), 0);
  auto read = this->read("[" + entry("a", "192.0.2.1:7301", "theirs.key") + "]");
  ASSERT_TRUE(read.Err);
  EXPECT_NE(read.Err.text().find("belongs to another user (uid 65534)"), std::string::npos)
      << read.Err.text();
}

// The steps build on each other: no file, a good file, a new key, a broken file, and no change at
// all. reload returns true for an error and false otherwise.
TEST_F(ManagementEndpointsTest, AReloadKeepsTheLastGoodAndSeesAChangedKey) {
  const std::string path = dir_.path() + "/management.json";
  std::vector<std::string> logged;
  // The callback holds logged by reference, so the vector is declared before the file object and
  // outlives it.
  ManagementEndpointsFile file(path, "", [&](const std::string& line) { logged.push_back(line); });
  EXPECT_TRUE(file.reload(true));  // missing
  // After a failed first load current() still gives a set that can be asked, an empty one rather
  // than null.
  EXPECT_EQ(file.current()->size(), 0u);
  writeFile(path, "[" + entry("a", "192.0.2.1:7301", "game.key") + "]");
  EXPECT_FALSE(file.reload(false));
  ASSERT_NE(file.current()->find("a"), nullptr);
  EXPECT_EQ(file.current()->find("a")->Key, kKey);

  // A changed key file alone is read again.
  const std::string rotated = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
  writeFile(dir_.path() + "/game.key", rotated, 0600);
  EXPECT_FALSE(file.reload(false));
  EXPECT_EQ(file.current()->find("a")->Key, rotated);

  // A mistake keeps what is in service, and says so.
  writeFile(path, "[" + entry("a", "192.0.2.1:7301", "game.key") + ",]");
  // The trailing comma before the bracket makes the text invalid JSON.
  EXPECT_TRUE(file.reload(false));
  ASSERT_NE(file.current()->find("a"), nullptr);
  EXPECT_NE(logged.back().find("keeping the last good endpoints"), std::string::npos)
      << logged.back();
  // Nothing changed since: not read again.
  const std::size_t lines = logged.size();
  // False although the file on disk is still broken: the result speaks of this call, which found
  // nothing new to read. The unchanged line count shows the same mistake is not logged again at
  // every call.
  EXPECT_FALSE(file.reload(false));
  EXPECT_EQ(logged.size(), lines);
}

}  // namespace
}  // namespace reportsvc::testing
