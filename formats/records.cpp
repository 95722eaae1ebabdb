/*
 * Makes a fresh report stamped with constants, detecting nothing at run time.
 */
#include "formats/records.h"

#include "base/version.h"

namespace checker {

Report reportTemplate() {
  Report report;
  report.OS = "windows/amd64";
  report.Version = kVersion;
  return report;
}

}  // namespace checker
