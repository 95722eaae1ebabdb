// UTF-8 <-> UTF-16 conversions and small handle helpers shared by the Windows
// backends. Internal to checker/platform/windows.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

namespace checker::platform::win {

// UTF-16 of a UTF-8 text; ill-formed bytes become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-8 of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// Owns one kernel handle; closes it once. INVALID_HANDLE_VALUE and null both
// mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace checker::platform::win
