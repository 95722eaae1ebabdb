#include "pages/quality_chart.h"

#include <algorithm>

namespace reportsvc {
namespace {

// The top of the scale: the highest round trip rounded up to 1, 2 or 5
// times a power of ten milliseconds, at least 1 ms.
std::int64_t scaleTopMs(std::int64_t highestUs) {
  const std::int64_t ms = std::max<std::int64_t>(1, (highestUs + 999) / 1000);
  std::int64_t step = 1;
  while (true) {
    for (std::int64_t times : {1, 2, 5})
      if (step * times >= ms) return step * times;
    if (step > 1'000'000'000) return ms;
    step *= 10;
  }
}

}  // namespace

QualityChart layoutQualityChart(const std::vector<checker::QualitySecond>& series) {
  QualityChart chart;
  std::int64_t highest = 0;
  for (const checker::QualitySecond& s : series) highest = std::max({highest, s.P50Us, s.MaxUs});
  const std::int64_t topMs = scaleTopMs(highest);
  chart.ScaleText = std::to_string(topMs) + " мс";
  const int span = QualityChart::kRight - QualityChart::kLeft;
  const int height = QualityChart::kBottom - QualityChart::kTop;
  const std::size_t n = series.size();
  auto xOf = [&](std::size_t i) {
    // Each second at the middle of its own stretch.
    return QualityChart::kLeft +
           static_cast<int>((2 * static_cast<std::int64_t>(i) + 1) * span /
                            (2 * static_cast<std::int64_t>(std::max<std::size_t>(n, 1))));
  };
  auto yOf = [&](std::int64_t us) {
    const std::int64_t clamped = std::clamp<std::int64_t>(us, 0, topMs * 1000);
    return QualityChart::kBottom - static_cast<int>(clamped * height / (topMs * 1000));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const checker::QualitySecond& s = series[i];
    const int x = xOf(i);
    // A second with nothing answered has no round trip to draw.
    if (s.Lost < s.Sent || s.Sent == 0) {
      const std::string at = std::to_string(x) + ",";
      chart.Median += (chart.Median.empty() ? "" : " ") + at + std::to_string(yOf(s.P50Us));
      chart.Highest += (chart.Highest.empty() ? "" : " ") + at + std::to_string(yOf(s.MaxUs));
    }
    if (s.Lost > 0) {
      const std::int64_t sent = std::max<std::int64_t>(s.Sent, s.Lost);
      // At least a visible tick; the whole mark when all were lost.
      const int markHeight = 4 + static_cast<int>(std::min<std::int64_t>(s.Lost, sent) * 14 / sent);
      chart.Losses.push_back({x, markHeight,
                              "секунда " + std::to_string(i + 1) + ": потеряно " +
                                  std::to_string(s.Lost) + " из " + std::to_string(s.Sent)});
    }
  }
  if (n > 0) {
    chart.TimeLabels.push_back({QualityChart::kLeft, "0 с", "start"});
    chart.TimeLabels.push_back({QualityChart::kRight, std::to_string(n) + " с", "end"});
  }
  return chart;
}

}  // namespace reportsvc
