// Error values: every operation that can fail returns one beside its result,
// never an exception.
#pragma once

#include <string>
#include <utility>

namespace checker {

// What went wrong, by what a caller does about it (the report service
// answers each kind with its own HTTP status); the text says it for people.
enum class ErrorKind {
  Internal,     // a fault of this program or its machine (its store included): report it
  Timeout,      // a time limit ran out: try again later
  Unreachable,  // a peer or service could not be reached: try again later
  BadInput,     // what was given (a body, a setting) is not acceptable: refuse it
};

class Error {
 public:
  Error() = default;
  static Error none() { return Error(); }
  static Error make(std::string text) { return make(ErrorKind::Internal, std::move(text)); }
  static Error make(ErrorKind kind, std::string text) { return Error(kind, std::move(text)); }

  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind), failed_(true) {}
  std::string text_;
  ErrorKind kind_ = ErrorKind::Internal;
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
