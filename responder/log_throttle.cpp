/*
 * Passes log lines to a writer and counts those above a limit, with a separate window per kind. A
 * window closes on the first line() or flush() call after its time is up, not on a timer, and
 * closing it writes the note about suppressed lines.
 */
#include "log_throttle.h"

#include <utility>

namespace responder {

LogThrottle::LogThrottle(int linesPerWindow, Clock::duration window, Writer write)
    : linesPerWindow_(linesPerWindow), window_(window), write_(std::move(write)) {}

void LogThrottle::close(const std::string& kind, Window& window, Clock::time_point now) {
  if (window.Suppressed > 0) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - window.Start).count();
    write_("suppressed " + std::to_string(window.Suppressed) + " more '" + kind + "' line" +
           (window.Suppressed == 1 ? "" : "s") + " in " + std::to_string(seconds) + " s");
  }
  window = Window{now};
}

void LogThrottle::line(std::string_view kind, std::string_view text, Clock::time_point now) {
  auto it = windows_.find(kind);
  if (it == windows_.end()) it = windows_.emplace(std::string(kind), Window{now}).first;
  Window& window = it->second;
  // The old window's note goes out before this line, which then counts as the first of the new
  // window.
  if (now - window.Start >= window_) close(it->first, window, now);
  if (window.Lines < linesPerWindow_) {
    ++window.Lines;
    write_(text);
  } else {
    ++window.Suppressed;
  }
}

void LogThrottle::flush(Clock::time_point now, bool final) {
  for (auto& [kind, window] : windows_) {
    if (final || now - window.Start >= window_) close(kind, window, now);
  }
}

}  // namespace responder
