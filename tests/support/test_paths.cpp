/*
 * Chooses test folders at run time, preferring the bundle over the compiled-in path.
 */
#include "test_paths.h"

#include "test_env.h"

namespace checker::test {

std::string bundledOr(const std::string& subpath, const std::string& built) {
  std::optional<std::string> bundle = getEnv("CHECKER_TEST_BUNDLE");
  // An empty variable counts as unset.
  if (!bundle || bundle->empty()) return built;
  return *bundle + "/" + subpath;
}

std::string fixturesDir() {
  return bundledOr("fixtures", CHECKER_TEST_FIXTURES);
}

}  // namespace checker::test
