// "spawn_tree parent MARKER [DELAY_MS]": starts "spawn_tree child MARKER
// DELAY_MS" and sleeps 60 s. "spawn_tree child MARKER DELAY_MS": sleeps
// DELAY_MS (default 2000), then creates the file MARKER. A marker that
// appears shows that the child outlived a kill of the tree.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring role = argv[1];
  const std::wstring delay = argc > 3 ? argv[3] : L"2000";
  if (role == L"child") {
    Sleep(static_cast<DWORD>(std::wcstoul(delay.c_str(), nullptr, 10)));
    HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    return 0;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" child \"" + argv[2] + L"\" " + delay;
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
  Sleep(60000);
  return 0;
}
