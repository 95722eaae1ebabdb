// Calls one function of winhttp.dll and says so. Built twice: hardened with
// delay imports (as checker.exe is) and naive with a plain import.
#include <windows.h>

#include <winhttp.h>

#include <cstdio>

#if PLANTING_PROBE_HARDEN
#include "platform/startup.h"
#endif

int main() {
#if PLANTING_PROBE_HARDEN
  checker::platform::startProcess();
#endif
  BOOL ok = WinHttpCheckPlatform();
  std::printf("winhttp called: %d\n", ok ? 1 : 0);
  return 0;
}
