// The service's log: one line per event on standard error, written with a
// single write so lines from several threads never interleave.
#pragma once

#include <string_view>

namespace reportsvc {

void logLine(std::string_view line);

}  // namespace reportsvc
