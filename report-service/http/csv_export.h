// CSV for the support exports (RFC 4180, UTF-8 with a byte-order mark so a
// spreadsheet reads the names right). Every value that came from outside is
// written so that a spreadsheet shows it as text and never runs it: one
// that starts with "=", "+", "-", "@", a tab or a carriage return gets a
// leading apostrophe, the usual mark for "this is text".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace reportsvc {

// The field as CSV: made inert as above, then quoted when it holds a comma,
// a quote, a line break or leading or trailing space.
std::string csvText(std::string_view value);

class CSVWriter {
 public:
  CSVWriter();  // starts with the byte-order mark

  // One row of text fields (each through csvText).
  void row(std::initializer_list<std::string_view> fields);
  // A field at a time: text, or a number (written as it is).
  void text(std::string_view value);
  void number(std::int64_t value);
  void end();  // ends the row

  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool rowStarted_ = false;
};

}  // namespace reportsvc
