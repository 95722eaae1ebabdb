/*
 * Builds CSV in one growing string. CSVWriter puts the commas and row ends, and text values pass
 * through csvText, which defuses them before it quotes them.
 */
#include "http/csv_export.h"

namespace reportsvc {

std::string csvText(std::string_view value) {
  std::string field;
  field.reserve(value.size() + 3);
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                         value[0] == '\t' || value[0] == '\r'))
    field += '\'';
  field += value;
  // Looks at the field with its apostrophe: -1,5 becomes '-1,5 and then "'-1,5".
  const bool quoted = field.find_first_of(",\"\r\n") != std::string::npos ||
                      (!field.empty() && (field.front() == ' ' || field.back() == ' '));
  if (!quoted) return field;
  std::string out = "\"";
  for (char c : field) {
    // A quote inside a quoted field is doubled: a"b gives "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

CSVWriter::CSVWriter() : out_("\xEF\xBB\xBF") {}

void CSVWriter::separate() {
  if (rowStarted_) out_ += ',';
  rowStarted_ = true;
}

void CSVWriter::row(std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) text(field);
  end();
}

void CSVWriter::text(std::string_view value) {
  separate();
  out_ += csvText(value);
}

// Skips csvText, so a negative number gets no apostrophe.
void CSVWriter::number(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
}

void CSVWriter::end() {
  out_ += "\r\n";
  rowStarted_ = false;
}

}  // namespace reportsvc
