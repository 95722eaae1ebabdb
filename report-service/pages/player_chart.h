// The layout of the chart of failing and passing players over a window:
// one stacked bar per time bin, failing at the bottom. The page turns it
// into inline SVG; nothing runs in the browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnosis/incidents.h"

namespace reportsvc {

struct PlayerChart {
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 170;
  static constexpr int kLeft = 44;  // room for the scale
  static constexpr int kTop = 12;
  static constexpr int kBottom = 140;  // the baseline; time labels below it
  static constexpr int kRight = 712;
  struct Bar {
    int X = 0;
    int Width = 0;
    int FailingY = 0, FailingHeight = 0;
    int PassingY = 0, PassingHeight = 0;
    // The lagging players (of those failing or passing), a narrower bar
    // drawn over the first third of the stack from the baseline.
    int LaggingX = 0, LaggingWidth = 0, LaggingY = 0, LaggingHeight = 0;
    std::string Title;  // "12:05–12:10 UTC: не проходят 3, проходят 10, с лагами 2"
  };
  struct Label {
    int X = 0;
    std::string Text;
    const char* Anchor = "middle";  // "start" and "end" keep the outer ones inside
  };
  std::int64_t Max = 0;  // players at the top of the scale
  std::vector<Bar> Bars;
  std::vector<Label> TimeLabels;
};

PlayerChart layoutPlayerChart(const std::vector<TimeBin>& bins, std::int64_t binMs);

}  // namespace reportsvc
