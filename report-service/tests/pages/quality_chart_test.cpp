// The quality timeline's layout: the scale's top, the seconds drawn and
// the seconds marked lost, and figures at the limits of what a report may
// hold staying inside the drawing.
#include <gtest/gtest.h>

#include <sstream>

#include "pages/quality_chart.h"

namespace reportsvc {
namespace {

using checker::QualitySecond;

// Every "x,y" of a polyline.
std::vector<std::pair<int, int>> points(const std::string& line) {
  std::vector<std::pair<int, int>> out;
  std::istringstream in(line);
  std::string point;
  while (in >> point) {
    const auto comma = point.find(',');
    out.push_back({std::stoi(point.substr(0, comma)), std::stoi(point.substr(comma + 1))});
  }
  return out;
}

TEST(QualityChart, ScaleSecondsAndLosses) {
  struct Case {
    std::vector<QualitySecond> Series;
    std::string Scale;
    std::size_t Drawn;  // seconds with a round trip to draw
    std::size_t Marked;
  };
  const Case cases[] = {
      {{{50, 0, 20'000, 31'000}, {50, 2, 21'000, 38'000}}, "50 мс", 2, 1},
      {{{50, 50, 0, 0}, {50, 0, 150'000, 180'000}}, "200 мс", 1, 1},  // a second all lost
      {{{50, 0, 300, 900}}, "1 мс", 1, 0},
      {{{100, 0, 60'000'000, 60'000'000}}, "100000 мс", 1, 0},  // the limit of a report
      {{}, "1 мс", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Scale);
    const QualityChart chart = layoutQualityChart(c.Series);
    EXPECT_EQ(chart.ScaleText, c.Scale);
    const auto median = points(chart.Median);
    const auto highest = points(chart.Highest);
    EXPECT_EQ(median.size(), c.Drawn);
    EXPECT_EQ(highest.size(), c.Drawn);
    EXPECT_EQ(chart.Losses.size(), c.Marked);
    for (const auto& [x, y] : median) {
      EXPECT_GE(x, QualityChart::kLeft);
      EXPECT_LE(x, QualityChart::kRight);
      EXPECT_GE(y, QualityChart::kTop);
      EXPECT_LE(y, QualityChart::kBottom);
    }
    for (const QualityChart::Loss& loss : chart.Losses) {
      EXPECT_GE(loss.Height, 4);
      EXPECT_LE(QualityChart::kLossY + loss.Height, QualityChart::kHeight - 18);
    }
    EXPECT_EQ(chart.TimeLabels.size(), c.Series.empty() ? 0u : 2u);
  }
  // A higher max sits higher on the drawing.
  const QualityChart chart = layoutQualityChart({{50, 0, 20'000, 40'000}});
  EXPECT_LT(points(chart.Highest)[0].second, points(chart.Median)[0].second);
  EXPECT_EQ(layoutQualityChart({{50, 3, 20'000, 40'000}}).Losses[0].Title,
            "секунда 1: потеряно 3 из 50");
}

}  // namespace
}  // namespace reportsvc
