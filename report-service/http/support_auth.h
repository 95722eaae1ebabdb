// HTTP Basic authentication of the /support pages. There is no default
// password: without a password file the pages are off.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace reportsvc {

// A shorter password falls to guessing even at ten tries per network per
// ten minutes from many networks.
inline constexpr std::size_t kMinSupportPasswordLength = 12;

// Reads the password: the file's first line without its line break. Refuses
// a file that others may read or write, a password shorter than
// kMinSupportPasswordLength characters, and anything but
// a regular file. Error texts never hold the password.
checker::Result<std::string> readSupportPassword(const std::string& path);

// Does the Authorization header carry "Basic base64(user:password)" with
// this password (any user name)? Compared in constant time.
bool checkBasicAuth(std::string_view authorization, const std::string& password);

}  // namespace reportsvc
