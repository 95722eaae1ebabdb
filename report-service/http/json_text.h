// JSON text for the service's own answers.
#pragma once

#include <string>
#include <string_view>

namespace reportsvc {

// A JSON string: quote, backslash and controls escaped, and <, > and & as
// \u escapes so an answer shown as HTML by mistake stays inert. Texts must
// be valid UTF-8 (the service's texts are, and stored documents were checked).
std::string jsonString(std::string_view text);

}  // namespace reportsvc
