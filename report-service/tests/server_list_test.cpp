// The server list file's load rules: the quality member is checked against
// the checker's bounds, and a list that passes is served byte for byte.
#include "server_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace reportsvc {
namespace {

// A folder of its own, removed at the end.
struct Folder {
  // mkdtemp writes the chosen name over the X's in its argument, so pattern holds the real path
  // afterwards. On failure path is left empty, which the test checks before it writes anything.
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "server-list-XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : "";
  }
  // The error_code overload reports failure without throwing, which a destructor must not do. An
  // empty path means no folder was made, so there is nothing to remove.
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Loaded is false when the file must be refused and the list before it kept.
struct LoadCase {
  const char* Label;
  std::string File;
  bool Loaded;
};

// The limits are tested from both sides: 1 and 30 seconds and 10 and 1000 ms load, while 0 and 31
// seconds and 9 ms are refused. One bad entry refuses the whole file, even when the entry before
// it is good.
const LoadCase kLoadCases[] = {
    {"no quality", R"([{"name":"A","host":"192.0.2.1","ports":[1]}])", true},
    {"quality within bounds",
     R"([{"name":"A","host":"192.0.2.1","ports":[1],"quality":{"seconds":10,"interval_ms":20}},)"
     R"({"name":"B","host":"192.0.2.2","ports":[2]}])",
     true},
    {"bounds themselves",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":1,"interval_ms":1000}},)"
     R"({"name":"S2","host":"192.0.2.2","ports":[2],"quality":{"seconds":30,"interval_ms":10}}])",
     true},
    {"null quality is none", R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":null}])",
     true},
    {"interval below 10 ms",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":10,"interval_ms":9}}])",
     false},
    {"over 30 s",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":31,"interval_ms":20}}])",
     false},
    {"zero seconds",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":0,"interval_ms":20}}])",
     false},
    {"missing interval",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":10}}])", false},
    {"text values",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":"10","interval_ms":"20"}}])",
     false},
    {"not an object", R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":true}])", false},
    {"second entry bad",
     R"([{"name":"S1","host":"192.0.2.1","ports":[1],"quality":{"seconds":10,"interval_ms":20}},)"
     R"({"name":"S2","host":"192.0.2.2","ports":[2],"quality":{"seconds":10,"interval_ms":5}}])",
     false},
};

// Each case loads a known good list first and then replaces it. Without the first load, a refused
// file would leave no earlier list to compare with.
TEST(ServerListFileTest, QualityBoundsAtLoad) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.Label);
    Folder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/servers.json";
    std::vector<std::string> log;
    // The callback holds a reference to log, so log is declared first and outlives the list. The
    // list is built before its file exists; the content is read by the reload below.
    ServerListFile list(path, [&](const std::string& line) { log.push_back(line); });
    const std::string good = R"([{"name":"old","host":"192.0.2.9","ports":[9]}])";
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before reload reads it.
    std::ofstream(path) << good;
    list.reload(true);
    ASSERT_EQ(*list.body(), good);
    std::ofstream(path, std::ios::trunc) << c.File;
    list.reload(true);
    // Served unchanged when loaded; the last good list stays otherwise.
    EXPECT_EQ(*list.body(), c.Loaded ? c.File : good);
    // Guards the log.back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(log.empty());
    // Checks both directions: a refused file must end the log with "malformed", and a loaded one
    // must not.
    EXPECT_EQ(log.back().find("malformed") != std::string::npos, !c.Loaded) << log.back();
    // Every refused case breaks only the quality member, so the message must name it.
    if (!c.Loaded) {
      EXPECT_NE(log.back().find("quality"), std::string::npos) << log.back();
    }
  }
}

}  // namespace
}  // namespace reportsvc
