// The responder's log: one line per event on standard error, written at once.
#pragma once

#include <string_view>

namespace responder {

void logLine(std::string_view text);

}  // namespace responder
