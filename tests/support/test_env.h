// Environment variables for tests: set for a scope, restored afterwards.
#pragma once

#include <optional>
#include <string>

namespace checker::test {

// Per-platform: sets (value given) or removes (nullopt) a variable of this
// process; children started later inherit it.
void setEnv(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> getEnv(const std::string& name);
// The separator of PATH entries.
char pathListSeparator();

// Sets a variable and puts back its earlier value (or its absence) when the
// scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(getEnv(name_)) {
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace checker::test
