// Where the tests find their files. In the Windows test bundle (a zip run on
// a real Windows machine, see scripts/windows-bundle) CHECKER_TEST_BUNDLE
// names the bundle's folder and everything lies in it; otherwise the build's
// own folders, compiled in.
#pragma once

#include <string>

namespace checker::test {

// bundle/subpath when CHECKER_TEST_BUNDLE is set, else built.
std::string bundledOr(const std::string& subpath, const std::string& built);

// The fixtures folder (tests/fixtures).
std::string fixturesDir();

}  // namespace checker::test
