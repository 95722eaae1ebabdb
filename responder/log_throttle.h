// Log lines that an attacker can provoke at will, throttled per kind: each
// kind has its own window, so a flood of one kind neither hides nor is hidden
// by the others, and the note about suppressed lines says which they were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace responder {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  // At most linesPerWindow lines of each kind per window, written by write.
  LogThrottle(int linesPerWindow, Clock::duration window, Writer write);

  // Writes text unless its kind has used up the lines of its current window.
  void line(std::string_view kind, std::string_view text, Clock::time_point now);
  // Writes the note of every kind whose window has ended with lines
  // suppressed; of every kind at all when final (at shutdown).
  void flush(Clock::time_point now, bool final = false);

 private:
  struct Window {
    Clock::time_point Start;
    int Lines = 0;
    std::uint64_t Suppressed = 0;
  };
  void close(const std::string& kind, Window& window, Clock::time_point now);

  int linesPerWindow_;
  Clock::duration window_;
  Writer write_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace responder
