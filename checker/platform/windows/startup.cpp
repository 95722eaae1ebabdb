#include <windows.h>

#include <initializer_list>

#include "platform/startup_backend.h"
#include "platform/windows/winsock.h"

namespace checker::platform::backend {

void prepareProcess() {
  // The exe is started from the Downloads folder: from here on every DLL
  // (the delay-imported system DLLs included) is loaded from System32 only,
  // never from the exe's folder or the current directory.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetDllDirectoryW(L"");
  // The system DLLs we use, and the ones WinHTTP loads on its own for TLS,
  // loaded now from System32 by name, so that every later load of them
  // finds them in the process. Wine resolves the imports that its own DLLs
  // load late (crypt32 under WinHTTP, bcrypt under crypt32) through the
  // exe's folder as well: without this, DLLs planted there under these
  // names do load.
  for (const wchar_t* dll : {L"bcrypt.dll", L"crypt32.dll", L"secur32.dll", L"ws2_32.dll",
                             L"iphlpapi.dll", L"winhttp.dll"}) {
    LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  // No "insert a disk" or fault dialog boxes on a console program.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // Winsock for the life of the process, taken here while this is the only
  // thread (after the DLL rules: ws2_32 is delay-loaded). Sessions taken and
  // given back per call let the use count fall to zero between calls, and
  // under Wine two threads starting sessions at once can lose one count,
  // so a later cleanup takes another library's reference with it.
  win::ensureWinsock();
}

}  // namespace checker::platform::backend
