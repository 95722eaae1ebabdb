#include "fake_command.h"

#include <atomic>
#include <chrono>

#include "platform/system.h"
#include "test_paths.h"

namespace checker::test {

namespace fs = std::filesystem;

fs::path toolPath(const std::string& name) {
  return fs::path(bundledOr("tools", CHECKER_TEST_BINARY_DIR "/tools")) /
         (name + checker::platform::executableSuffix());
}

FakeCommandDir::FakeCommandDir(bool onlyThisDir) {
  // The clock count tells separate runs apart; the counter tells apart folders made within one
  // tick.
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  dir_ = fs::temp_directory_path() /
         ("checker-fake-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(dir_);
  std::string path = dir_.string();
  std::optional<std::string> old = getEnv("PATH");
  if (!onlyThisDir && old) path += pathListSeparator() + *old;
  path_.emplace("PATH", path);
}

FakeCommandDir::~FakeCommandDir() {
  // Ends the override first, so PATH does not name a folder already deleted.
  path_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

void FakeCommandDir::install(const std::string& tool, const std::string& command) {
  fs::path target = dir_ / (command + checker::platform::executableSuffix());
  fs::copy_file(toolPath(tool), target, fs::copy_options::overwrite_existing);
  // Adds to the copied bits: 0644 becomes 0754.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
}

}  // namespace checker::test
