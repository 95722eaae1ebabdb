#include "platform/windows/process_command_line.h"

#include <cwctype>

namespace checker::platform::win {

namespace {

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

}  // namespace

std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring buildCommandLine(const std::wstring& programPath,
                              const std::vector<std::wstring>& args) {
  // The program's own token is parsed by other rules (no backslash escapes):
  // a path cannot hold a quote, so plain quotes around it always work.
  std::wstring line = L"\"" + programPath + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    line += quoteArgument(arg);
  }
  return line;
}

bool isAbsolutePath(const std::wstring& path) {
  if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && isSeparator(path[2])) {
    return true;
  }
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

std::vector<std::wstring> searchFolders(const std::wstring& pathVariable) {
  std::vector<std::wstring> folders;
  std::size_t start = 0;
  while (start <= pathVariable.size()) {
    std::size_t end = pathVariable.find(L';', start);
    if (end == std::wstring::npos) end = pathVariable.size();
    std::wstring entry = pathVariable.substr(start, end - start);
    start = end + 1;
    std::wstring unquoted;
    for (wchar_t c : entry) {
      if (c != L'"') unquoted.push_back(c);
    }
    if (unquoted.empty() || !isAbsolutePath(unquoted)) continue;
    folders.push_back(unquoted);
  }
  return folders;
}

std::vector<std::wstring> candidateNames(const std::wstring& program) {
  if (program.empty() || program.find_first_of(L"\\/:") != std::wstring::npos) return {};
  if (program == L"." || program == L"..") return {};
  if (program.find(L'.') != std::wstring::npos) return {program};
  return {program + L".exe"};
}

}  // namespace checker::platform::win
