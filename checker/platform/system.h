// Facts about the platform the program was built for, and the command lines
// of the system tools it runs.
#pragma once

#include <string>
#include <vector>

namespace checker::platform {

// "windows" or "linux": the operating system's word in the report's os text
// and in the download name.
const char* osWord();
// "amd64": the processor architecture's word.
const char* archWord();
// ".exe" on Windows, empty elsewhere: the download name's suffix.
const char* executableSuffix();

struct CommandLine {
  std::string Program;            // looked up on the search path
  std::vector<std::string> Args;  // separate arguments, no shell
};

// The system ping command for one echo with a 3-second wait, over IPv4 like
// the other probes. Windows: ping -4 -n 1 -w 3000 HOST; Linux: ping -4 -c 1 -W 3 HOST.
CommandLine pingCommand(const std::string& host);
// The system trace command: over IPv4 (the route the probes test, which
// resolve the host to IPv4 only; a name with an IPv6 address would otherwise
// be traced over IPv6), 20 hops, 1 s per reply, no name resolution.
// Windows: tracert -4 -d -h 20 -w 1000 HOST; Linux: traceroute -4 -n -m 20 -w 1 HOST.
CommandLine traceCommand(const std::string& host);

}  // namespace checker::platform
