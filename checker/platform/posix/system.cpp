/*
 * Returns fixed words and argument lists; host goes last as one separate element, so it needs no
 * quoting.
 */
#include "platform/system.h"

namespace checker::platform {

const char* osWord() {
  return "linux";
}
const char* archWord() {
  return "amd64";
}
const char* executableSuffix() {
  return "";
}

CommandLine pingCommand(const std::string& host) {
  return {"ping", {"-4", "-c", "1", "-W", "3", host}};
}

CommandLine traceCommand(const std::string& host) {
  return {"traceroute", {"-4", "-n", "-m", "20", "-w", "1", host}};
}

}  // namespace checker::platform
