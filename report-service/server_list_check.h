// The provider's servers.json checked as a person wrote it: a JSON array of
// objects, each with a "name" and a "host" (non-empty texts) and "ports" (a
// non-empty array of whole numbers from 1 to 65535). The error says on
// which line what is wrong, so a typo is found before a checker sees it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace reportsvc {

// Error::none() for a good list; otherwise "line N: what is wrong".
checker::Error checkServerList(std::string_view text);

}  // namespace reportsvc
