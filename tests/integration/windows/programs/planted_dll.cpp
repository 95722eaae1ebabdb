// A DLL planted beside an exe under a system DLL's name. When it is loaded it
// writes "PLANTED <its file name>" to standard output, so a test sees it.
#include <windows.h>

#include <cstring>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    char name[MAX_PATH] = {0};
    GetModuleFileNameA(self, name, MAX_PATH);
    char line[MAX_PATH + 16] = "PLANTED ";
    std::strncat(line, name, MAX_PATH);
    std::strcat(line, "\r\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(std::strlen(line)),
              &written, nullptr);
  }
  return TRUE;
}

// The one export the planting probes call.
extern "C" __declspec(dllexport) BOOL WINAPI WinHttpCheckPlatform() {
  return TRUE;
}
