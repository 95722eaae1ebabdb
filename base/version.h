// The program's own version, compared by the version check and carried in
// every report.
#pragma once

namespace checker {

inline constexpr const char kVersion[] = "2.0.13";

}  // namespace checker
