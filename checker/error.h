// Error values: every operation that can fail returns one beside its result,
// never an exception.
#pragma once

#include <string>
#include <utility>

namespace checker {

class Error {
 public:
  Error() = default;
  static Error none() { return Error(); }
  static Error make(std::string text) { return Error(std::move(text), true); }

  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  Error(std::string text, bool failed) : text_(std::move(text)), failed_(failed) {}
  std::string text_;
  bool failed_ = false;
};

// A value together with the error of the operation that made it. When Err is
// set, Value holds whatever the operation documents (usually its empty value).
template <class T>
struct Result {
  T Value{};
  Error Err;
};

}  // namespace checker
