/*
 * Sets a process-wide signal disposition, which child processes inherit unless it is reset.
 */
#include "platform/startup.h"

#include <csignal>

namespace checker::platform {

void hardenProcess() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace checker::platform
