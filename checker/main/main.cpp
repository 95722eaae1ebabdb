// Entry point: one check pass after another until the user stops or another
// version is published. Always exits with status 0.
#include "main/loop.h"
#include "main/operations.h"
#include "platform/console.h"
#include "platform/startup.h"
#include "platform/system.h"

int main() {
  // Before anything else, and before any thread: see startup.h.
  checker::platform::startProcess();
  auto out = checker::platform::openStandardOutput();
  auto in = checker::platform::openStandardInput();
  checker::LineReader reader(*in);
  checker::PassContext pass{
      *out, checker::platform::systemClock(), checker::realOperations(),
      std::string(checker::platform::osWord()) + "/" + checker::platform::archWord(),
      checker::currentTimestamp};
  auto modes = checker::platform::openConsoleModes();
  checker::mainLoop(pass, reader, *modes);
  return 0;
}
