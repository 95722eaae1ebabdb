/*
 * Turns time bins of player counts into pixel positions for a stacked bar chart. A first pass
 * finds the largest failing-plus-passing total, which sets one scale for every bar; a second
 * places the bars, and a last loop labels the time axis. Bins must be in time order, each binMs
 * long.
 */
#include "pages/player_chart.h"

#include <algorithm>
#include <ctime>

namespace reportsvc {
namespace {

std::string clock(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", parts.tm_hour, parts.tm_min);
  return text;
}

}  // namespace

PlayerChart layoutPlayerChart(const std::vector<TimeBin>& bins, std::int64_t binMs) {
  PlayerChart chart;
  // The labels below read bins.front() and divide by count, so an empty window must leave here.
  if (bins.empty()) return chart;
  for (const TimeBin& bin : bins)
    chart.Max = std::max(chart.Max, bin.FailingPlayers + bin.PassingPlayers);
  // Keeps the divisor above zero when no bin has players; chart.Max itself stays 0.
  const std::int64_t scale = std::max<std::int64_t>(chart.Max, 1);
  const int plotWidth = PlayerChart::kRight - PlayerChart::kLeft;
  const int plotHeight = PlayerChart::kBottom - PlayerChart::kTop;
  const int count = static_cast<int>(bins.size());
  for (int i = 0; i < count; ++i) {
    const TimeBin& bin = bins[static_cast<std::size_t>(i)];
    PlayerChart::Bar bar;
    // Edges come from the whole width, so rounding never accumulates: with 3 bins, bar 1 spans 266
    // to 489.
    const int left = PlayerChart::kLeft + plotWidth * i / count;
    const int right = PlayerChart::kLeft + plotWidth * (i + 1) / count;
    bar.X = left + 1;
    bar.Width = std::max(1, right - left - 2);
    // Rounding down keeps the stack inside the plot: 3 failing and 10 passing at scale 13 give 29
    // + 98 of 128 pixels.
    bar.FailingHeight = static_cast<int>(bin.FailingPlayers * plotHeight / scale);
    bar.PassingHeight = static_cast<int>(bin.PassingPlayers * plotHeight / scale);
    bar.FailingY = PlayerChart::kBottom - bar.FailingHeight;
    bar.PassingY = bar.FailingY - bar.PassingHeight;
    bar.LaggingX = bar.X;
    bar.LaggingWidth = std::max(1, bar.Width / 3);
    bar.LaggingHeight = static_cast<int>(bin.LaggingPlayers * plotHeight / scale);
    bar.LaggingY = PlayerChart::kBottom - bar.LaggingHeight;
    bar.Title = clock(bin.FromMs) + "–" + clock(bin.FromMs + binMs) + " UTC: не проходят " +
                std::to_string(bin.FailingPlayers) + ", проходят " +
                std::to_string(bin.PassingPlayers) + ", с лагами " +
                std::to_string(bin.LaggingPlayers);
    chart.Bars.push_back(std::move(bar));
  }
  // The start, the middle and the end of the window.
  for (int i : {0, count / 2, count}) {
    // Here i counts bin edges, so count gives the window's end.
    const std::int64_t at = bins.front().FromMs + binMs * i;
    chart.TimeLabels.push_back({PlayerChart::kLeft + plotWidth * i / count, clock(at),
                                i == 0       ? "start"
                                : i == count ? "end"
                                             : "middle"});
  }
  return chart;
}

}  // namespace reportsvc
