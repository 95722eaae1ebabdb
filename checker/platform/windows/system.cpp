/*
 * Supplies the Windows names and command lines: one IPv4 ping that waits 3000 ms, and an IPv4
 * trace of at most 20 hops without name lookups.
 */
#include "platform/system.h"

namespace checker::platform {

const char* osWord() {
  return "windows";
}
const char* archWord() {
  return "amd64";
}
const char* executableSuffix() {
  return ".exe";
}

CommandLine pingCommand(const std::string& host) {
  return {"ping", {"-4", "-n", "1", "-w", "3000", host}};
}

CommandLine traceCommand(const std::string& host) {
  return {"tracert", {"-4", "-d", "-h", "20", "-w", "1000", host}};
}

}  // namespace checker::platform
