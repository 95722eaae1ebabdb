/*
 * Builds a quoted JSON string in one pass over the bytes; those from 0x80 up are copied unchanged,
 * so multi-byte UTF-8 characters come through whole.
 */
#include "http/json_text.h"

namespace reportsvc {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace reportsvc
