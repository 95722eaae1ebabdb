// Which host texts from the server list may reach a system command line.
#pragma once

#include <string_view>

namespace checker {

// True for an IP address literal (parseIPAddress) or a host name: letter,
// digit and hyphen labels, none empty, joined by single dots, the whole not
// starting with "-". Anything else (options such as "-f", spaces, shell or
// control characters, an empty text) must start no command.
bool isProbeableHost(std::string_view host);

}  // namespace checker
