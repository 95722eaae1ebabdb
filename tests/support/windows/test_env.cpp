#include "test_env.h"

#include <cstdlib>

namespace checker::testing {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable; _putenv_s updates the process
  // environment too, so children started later see the change.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

char pathListSeparator() { return ';'; }

}  // namespace checker::testing
