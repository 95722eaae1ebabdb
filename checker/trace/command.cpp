#include "platform/process.h"
#include "platform/system.h"
#include "target/host_text.h"
#include "trace/decode.h"
#include "trace/parse.h"
#include "trace/trace.h"

namespace checker {

std::vector<HopInfo> traceICMP(const Deadline& deadline, const std::string& host) {
  // The host comes from the server list: only a name or an address may reach
  // the command line, never an option or anything else.
  if (!isProbeableHost(host) || deadline.ended()) return {};
  platform::CommandLine command = platform::traceCommand(host);
  platform::ProcessOutcome outcome =
      platform::runProcess(command.Program, command.Args, deadline.when());
  return parseTraceLines(fixEncoding(outcome.Output));
}

}  // namespace checker
