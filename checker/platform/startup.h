// Process-wide set-up that must happen before anything else runs.
#pragma once

namespace checker::platform {

// Called first thing in main. On Windows it restricts DLL loading to System32
// so a DLL planted beside the downloaded exe never loads; elsewhere it makes
// writes to a closed pipe an error rather than a fatal signal.
void hardenProcess();

}  // namespace checker::platform
