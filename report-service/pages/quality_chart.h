// The layout of the quality stream's timeline: the median and the highest
// round trip of each second as two lines, and the seconds that lost probes
// marked under them. The page turns it into inline SVG; nothing runs in the
// browser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/records.h"

namespace reportsvc {

struct QualityChart {
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 190;
  static constexpr int kLeft = 76;  // room for the scale, at a phone's larger text too
  static constexpr int kTop = 12;
  static constexpr int kBottom = 140;  // the baseline; loss marks and time labels below it
  static constexpr int kRight = 712;
  static constexpr int kLossY = 146;  // where the loss marks stand
  struct Loss {
    int X = 0;
    int Height = 0;     // grows with the share of the second's probes lost
    std::string Title;  // "секунда 3: потеряно 2 из 50"
  };
  struct Label {
    int X = 0;
    std::string Text;
    const char* Anchor = "middle";
  };
  std::string ScaleText;  // the top of the scale, "60 мс"
  std::string Median;     // polyline points "x,y x,y ..."
  std::string Highest;
  std::vector<Loss> Losses;
  std::vector<Label> TimeLabels;
};

QualityChart layoutQualityChart(const std::vector<checker::QualitySecond>& series);

}  // namespace reportsvc
