// Headless Chromium for the page tests: each run gets a fresh, empty profile
// that is removed afterwards, and the browser with everything it started is
// killed at the time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace reportsvc::testing {

// Found on the search path (Debian: /usr/bin/chromium).
inline constexpr const char* kChromium = "chromium";

struct BrowserView {
  int Width = 1200;
  int Height = 1400;
  // A generous bound that only catches a browser that hangs.
  std::chrono::seconds Limit{90};
  // Lets a local harness page read the local page in its frame.
  bool FileAccess = false;
};

// The page's DOM after it loaded and had time to run whatever script it
// would run (timers and image error handlers included).
checker::Result<std::string> dumpDOM(const std::string& url, const BrowserView& view = {});

// Saves a PNG of the page as shown in a window of the view's size.
checker::Error screenshot(const std::string& url, const std::filesystem::path& png,
                          const BrowserView& view = {});

// How a page lays out at one width: the page's HTML is shown in a frame of
// exactly that width (a headless window is never narrower than 500 px), so
// its own rules for narrow screens apply. Problems found: the page or an
// element running past the frame's edges, a word of words drawn over more
// than one line, a word not on the page at all. A screenshot of the whole
// page goes to png.
struct PageLayout {
  int Width = 0;
  int Height = 0;
  std::vector<std::string> Problems;
};
checker::Result<PageLayout> checkLayout(const std::string& html, int width,
                                        const std::vector<std::string>& words,
                                        const std::filesystem::path& png);

}  // namespace reportsvc::testing
