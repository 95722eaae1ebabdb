// Headless Chromium for the page tests: each run gets a fresh, empty profile
// that is removed afterwards, and the browser with everything it started is
// killed at the time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace reportsvc::testing {

// Found on the search path (Debian: /usr/bin/chromium).
inline constexpr const char* kChromium = "chromium";

struct BrowserView {
  int Width = 1200;
  int Height = 1400;
  // A generous bound that only catches a browser that hangs.
  std::chrono::seconds Limit{90};
};

// The page's DOM after it loaded and had time to run whatever script it
// would run (timers and image error handlers included).
checker::Result<std::string> dumpDOM(const std::string& url, const BrowserView& view = {});

// Saves a PNG of the page as shown in a window of the view's size.
checker::Error screenshot(const std::string& url, const std::filesystem::path& png,
                          const BrowserView& view = {});

}  // namespace reportsvc::testing
