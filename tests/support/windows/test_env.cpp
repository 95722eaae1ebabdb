#include "test_env.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace checker::test {

using platform::win::narrow;
using platform::win::widen;

// The process's environment block, which children inherit; the C runtime's
// copy is not what CreateProcessW hands on.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wideName = widen(name);
  DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

char pathListSeparator() {
  return ';';
}

}  // namespace checker::test
