#include "platform/startup.h"

#include <windows.h>

namespace checker::platform {

void hardenProcess() {
  // The exe is started from the Downloads folder: from here on every DLL
  // (the delay-imported system DLLs included) is loaded from System32 only,
  // never from the exe's folder or the current directory.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
  // No "insert a disk" or fault dialog boxes on a console program.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

}  // namespace checker::platform
