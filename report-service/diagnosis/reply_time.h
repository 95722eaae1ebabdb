// A reply time as the verdicts' evidence and the pages both show it.
#pragma once

#include <cstdint>
#include <string>

namespace reportsvc {

// "12 мс"; a reply under a millisecond is stored as 0 and shown as "< 1 мс".
std::string formatReplyTime(std::int64_t ms);

}  // namespace reportsvc
