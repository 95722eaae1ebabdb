// Console output captured in memory, for comparing what an operation printed.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace checker::test {

class StringOutput : public platform::ConsoleOutput {
 public:
  void write(std::string_view utf8) override { text.append(utf8); }
  std::string text;
};

}  // namespace checker::test
