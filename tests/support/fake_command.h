// A folder that holds stand-in commands (copies of tests/tools programs under
// the names of system commands), put first on the search path for a scope.
#pragma once

#include <filesystem>
#include <string>

#include "test_env.h"

namespace checker::test {

// The built stand-in program NAME from tests/tools (with the platform's
// executable suffix).
std::filesystem::path toolPath(const std::string& name);

class FakeCommandDir {
 public:
  // Makes an empty, fresh folder and puts it first on PATH. With
  // onlyThisDir, PATH holds the folder alone.
  explicit FakeCommandDir(bool onlyThisDir = false);
  ~FakeCommandDir();
  FakeCommandDir(const FakeCommandDir&) = delete;
  FakeCommandDir& operator=(const FakeCommandDir&) = delete;

  // Copies tool (a tests/tools program) into the folder as command.
  void install(const std::string& tool, const std::string& command);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

}  // namespace checker::test
