// Small helpers for reading HTML text in the page tests.
#pragma once

#include <cstddef>
#include <string>

#include "pages/pages.h"

namespace reportsvc::testing {

// How many times part occurs in text (overlaps counted).
inline std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page without the pages' own script (the one the policy's hash
// allows), so a test can ask that nothing else would run.
inline std::string withoutOwnScript(std::string html) {
  const std::string own = "<script>" + std::string(localTimeScript()) + "</script>";
  for (std::size_t at = html.find(own); at != std::string::npos; at = html.find(own))
    html.erase(at, own.size());
  return html;
}

}  // namespace reportsvc::testing
