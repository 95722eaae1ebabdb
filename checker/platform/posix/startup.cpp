/*
 * Sets SIGPIPE to ignored, so such writes fail with EPIPE.
 */
#include <csignal>

#include "platform/startup_backend.h"

namespace checker::platform::backend {

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace checker::platform::backend
