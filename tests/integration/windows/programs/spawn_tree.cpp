// "spawn_tree parent MARKER": starts "spawn_tree child MARKER" and sleeps
// 20 s. "spawn_tree child MARKER": sleeps 2 s, then creates the file MARKER.
// A marker that appears shows that the child outlived a kill of the tree.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring role = argv[1];
  if (role == L"child") {
    Sleep(2000);
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return 0;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" child \"" + argv[2] + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 3;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("parent started child\n");
  std::fflush(stdout);
  Sleep(20000);
  return 0;
}
