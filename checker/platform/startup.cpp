#include "platform/startup.h"

#include <atomic>
#include <mutex>

#include "platform/startup_backend.h"

namespace checker::platform {

namespace {

// Set once, before any thread that reads it can exist, and never cleared.
std::atomic<bool> started{false};

}  // namespace

void startProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    backend::prepareProcess();
    started.store(true);
  });
}

bool processStarted() {
  return started.load();
}

}  // namespace checker::platform
