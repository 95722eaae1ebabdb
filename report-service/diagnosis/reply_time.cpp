/*
 * Renders whole milliseconds as Russian text, zero as under one.
 */
#include "diagnosis/reply_time.h"

namespace reportsvc {

std::string formatReplyTime(std::int64_t ms) {
  if (ms == 0) return "< 1 мс";
  return std::to_string(ms) + " мс";
}

}  // namespace reportsvc
