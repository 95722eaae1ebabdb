#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/windows/console_rules.h"
#include "platform/windows/wide.h"

namespace checker::platform {

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

class StandardOutput : public ConsoleOutput {
 public:
  StandardOutput() : handle_(GetStdHandle(STD_OUTPUT_HANDLE)), console_(isConsole(handle_)) {}

  void write(std::string_view utf8) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || utf8.empty()) return;
    if (console_) {
      // Unicode characters, whatever the console's code page.
      std::wstring text = win::widen(utf8);
      const wchar_t* data = text.data();
      std::size_t left = text.size();
      while (left > 0) {
        auto chunk = static_cast<DWORD>(win::consoleChunkLength({data, left}, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(handle_, data, chunk, &written, nullptr) || written == 0) return;
        data += written;
        left -= written;
      }
      return;
    }
    const char* data = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
      DWORD written = 0;
      if (!WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) return;
      data += written;
      left -= written;
    }
  }

 private:
  HANDLE handle_;
  bool console_;
};

class StandardInput : public ConsoleInput {
 public:
  StandardInput() : handle_(GetStdHandle(STD_INPUT_HANDLE)), console_(isConsole(handle_)) {}

  std::ptrdiff_t read(char* buf, std::size_t cap) override {
    if (cap == 0) return 0;
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return 0;
    if (console_) return readConsole(buf, cap);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(cap, 1 << 20));
    DWORD got = 0;
    if (!ReadFile(handle_, buf, chunk, &got, nullptr)) {
      DWORD error = GetLastError();
      // The writer closed its end: that is the end of input, not a fault.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
      return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
  }

  bool isTerminal() const override { return console_; }

 private:
  // Characters typed at a console arrive as UTF-16 and leave as UTF-8; what
  // does not fit into the caller's buffer waits in pending_.
  std::ptrdiff_t readConsole(char* buf, std::size_t cap) {
    while (pending_.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      SetLastError(ERROR_SUCCESS);
      bool ok = ReadConsoleW(handle_, wide, 1024, &got, nullptr) != 0;
      switch (win::classifyConsoleRead(ok, got, GetLastError())) {
        case win::ConsoleReadStep::Text:
          break;
        case win::ConsoleReadStep::Again:
          continue;
        case win::ConsoleReadStep::End:
          return 0;
        case win::ConsoleReadStep::Failed:
          return -1;
      }
      std::wstring text = std::move(heldSurrogate_);
      heldSurrogate_.clear();
      text.append(wide, got);
      // A surrogate pair may be split between two reads: keep its first half.
      if (IS_HIGH_SURROGATE(text.back())) {
        heldSurrogate_.assign(1, text.back());
        text.pop_back();
      }
      // Ctrl+Z at the start of a line is the console's end of input.
      if (text == L"\x1a\r\n" || text == L"\x1a") return 0;
      pending_ = win::narrow(text);
    }
    std::size_t n = std::min(cap, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<std::ptrdiff_t>(n);
  }

  HANDLE handle_;
  bool console_;
  std::string pending_;
  std::wstring heldSurrogate_;
};

// The input modes of standard input's console, switched per phase. The mode
// found at start is kept for restoring, also when Ctrl+C or closing the
// window ends the program.
class InputModes : public ConsoleModes {
 public:
  InputModes() : handle_(GetStdHandle(STD_INPUT_HANDLE)) {
    DWORD mode = 0;
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || !GetConsoleMode(handle_, &mode)) {
      return;
    }
    console_ = true;
    user_ = mode;
    restoreHandle() = handle_;
    restoreMode() = win::userInputMode(mode);
    SetConsoleCtrlHandler(&InputModes::onSignal, TRUE);
  }
  ~InputModes() override {
    if (!console_) return;
    restoreUserModes();
    SetConsoleCtrlHandler(&InputModes::onSignal, FALSE);
    restoreHandle() = nullptr;
  }

  void enterPass() override { set(win::passInputMode(user_)); }
  void enterPrompt() override { set(win::promptInputMode(user_)); }
  void restoreUserModes() override { set(win::userInputMode(user_)); }

 private:
  void set(DWORD mode) {
    if (console_) SetConsoleMode(handle_, mode);
  }

  // Runs on a thread of the system's as the program is being ended; the
  // default handling (ending the process) follows.
  static BOOL WINAPI onSignal(DWORD) {
    HANDLE h = restoreHandle().load();
    if (h != nullptr) SetConsoleMode(h, restoreMode().load());
    return FALSE;
  }
  static std::atomic<HANDLE>& restoreHandle() {
    static std::atomic<HANDLE> handle{nullptr};
    return handle;
  }
  static std::atomic<DWORD>& restoreMode() {
    static std::atomic<DWORD> mode{0};
    return mode;
  }

  HANDLE handle_;
  bool console_ = false;
  DWORD user_ = 0;
};

}  // namespace

std::unique_ptr<ConsoleOutput> openStandardOutput() {
  return std::make_unique<StandardOutput>();
}
std::unique_ptr<ConsoleInput> openStandardInput() {
  return std::make_unique<StandardInput>();
}
std::unique_ptr<ConsoleModes> openConsoleModes() {
  return std::make_unique<InputModes>();
}

}  // namespace checker::platform
