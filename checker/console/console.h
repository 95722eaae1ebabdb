// Console formatting and the results summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "formats/records.h"
#include "platform/console.h"

namespace checker {

using platform::ConsoleOutput;

// Writes text and one line break.
void printLine(ConsoleOutput& out, std::string_view text);

// text padded on the right with spaces to at least width code points, never
// cut (the %-Ns of the console formats).
std::string padRight(std::string_view text, std::size_t width);
// value right-aligned in at least width characters (the %Nd formats).
std::string padLeft(std::int64_t value, std::size_t width);

// Host text to server name, the last check in list order winning.
using ServerNameMap = std::map<std::string, std::string>;
ServerNameMap buildServerNameMap(const std::vector<ServerCheck>& checks);

// One line per hop, each beginning with indent.
void printTrace(ConsoleOutput& out, const std::vector<HopInfo>& hops, std::string_view indent,
                const ServerNameMap& names);

// The closing summary of a pass: the routes to the targets that failed a
// check, then the report block when id is not empty.
void printSummary(ConsoleOutput& out, const std::vector<ServerCheck>& checks, const std::string& id,
                  const std::string& url);

// Captures everything written, for tests and for composing text.
class StringOutput : public ConsoleOutput {
 public:
  void write(std::string_view utf8) override { text_.append(utf8); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace checker
