// Helpers of the Windows integration tests: paths, a scratch folder, and
// scoped changes of the environment and current directory.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace checker::test::win {

using checker::platform::win::narrow;
using checker::platform::win::widen;

// The absolute Windows form of a path (a Unix path under Wine becomes Z:\...).
inline std::wstring fullPath(const std::wstring& path) {
  wchar_t buf[4096];
  DWORD n = GetFullPathNameW(path.c_str(), 4096, buf, nullptr);
  return n == 0 || n >= 4096 ? path : std::wstring(buf, n);
}

inline std::wstring ownFolder() {
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  std::wstring path(buf, n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

inline bool copyFile(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

inline bool fileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh folder under the temporary folder, removed with its files (one
// level of subfolders) at the end.
class ScratchFolder {
 public:
  ScratchFolder() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path_ = std::wstring(tmp) + L"checker-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter()++);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() { removeTree(path_, 0); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring sub(const std::wstring& name) const {
    std::wstring p = path_ + L"\\" + name;
    CreateDirectoryW(p.c_str(), nullptr);
    return p;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static void removeTree(const std::wstring& dir, int depth) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring p = dir + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (depth < 2) removeTree(p, depth + 1);
        } else {
          DeleteFileW(p.c_str());
        }
      } while (FindNextFileW(h, &found));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};

// Sets an environment variable for this process (and the children it
// starts) and restores the old value at the end.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    had_ = n > 0 && n < 32768;
    if (had_) old_.assign(buf, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::wstring& dir) {
    wchar_t buf[4096];
    DWORD n = GetCurrentDirectoryW(4096, buf);
    old_.assign(buf, n);
    SetCurrentDirectoryW(dir.c_str());
  }
  ~ScopedCurrentDirectory() { SetCurrentDirectoryW(old_.c_str()); }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::wstring old_;
};

// Removes a file at the end (a program planted for one test).
class ScopedFile {
 public:
  explicit ScopedFile(std::wstring path) : path_(std::move(path)) {}
  ~ScopedFile() { DeleteFileW(path_.c_str()); }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

 private:
  std::wstring path_;
};

}  // namespace checker::test::win
