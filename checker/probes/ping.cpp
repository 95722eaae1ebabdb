#include <charconv>
#include <chrono>

#include "base/text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "probes/icmp.h"
#include "probes/probes.h"
#include "target/host_text.h"

namespace checker {

namespace {

// A reply line of the system ping: Linux and Windows ping print "TTL=" (or
// "ttl=") on it in every language; timeouts and "unreachable" lines lack it.
bool hasReplyLine(std::string_view output) {
  for (std::size_t i = 0; i + 4 <= output.size(); ++i) {
    if (equalsIgnoringASCIICase(output.substr(i, 3), "ttl") && output[i + 3] == '=') return true;
  }
  return false;
}

}  // namespace

std::int64_t parsePingRTT(std::string_view output, std::int64_t fallback) {
  for (std::size_t i = 0; i + 5 < output.size(); ++i) {
    // "[Tt]ime" and one of "<=" ...
    if ((output[i] != 'T' && output[i] != 't') || output.substr(i + 1, 3) != "ime" ||
        (output[i + 4] != '<' && output[i + 4] != '='))
      continue;
    // ... then digits directly followed by "ms"; elsewhere the search goes on.
    std::size_t digitsStart = i + 5;
    std::size_t digitsEnd = digitsStart;
    while (digitsEnd < output.size() && isASCIIDigit(output[digitsEnd])) ++digitsEnd;
    if (digitsEnd == digitsStart || output.substr(digitsEnd, 2) != "ms") continue;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(output.data() + digitsStart, output.data() + digitsEnd, value);
    if (ec != std::errc() || end != output.data() + digitsEnd) return fallback;
    return value;
  }
  return fallback;
}

Result<std::int64_t> pingViaCMD(const Deadline& deadline, const std::string& host) {
  const Error failed = Error::make("ping failed");
  // Outside text reaches the command line only as a plain name or address.
  if (!isProbeableHost(host)) return {0, failed};
  platform::CommandLine command = platform::pingCommand(host);
  Clock& clock = deadline.clock();
  TimePoint start = clock.now();
  platform::ProcessOutcome outcome =
      platform::runProcess(command.Program, command.Args, deadline.when());
  std::int64_t ran =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  if (outcome.How != platform::ProcessOutcome::End::Exited || outcome.ExitCode != 0 ||
      !hasReplyLine(outcome.Output))
    return {0, failed};
  return {parsePingRTT(outcome.Output, ran), Error::none()};
}

}  // namespace checker
