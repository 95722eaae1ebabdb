#include <charconv>
#include <chrono>
#include <regex>

#include "host_text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "probes.h"
#include "probes_icmp.h"
#include "text.h"

namespace checker {

namespace {

const std::regex& pingTimePattern() {
  static const std::regex pattern("[Tt]ime[<=]([0-9]+)ms");
  return pattern;
}

// A reply line of the system ping: Linux and Windows ping print "TTL=" (or
// "ttl=") on it in every language; timeouts and "unreachable" lines lack it.
bool hasReplyLine(std::string_view output) {
  for (std::size_t i = 0; i + 4 <= output.size(); ++i) {
    if ((output[i] == 'T' || output[i] == 't') && (output[i + 1] == 'T' || output[i + 1] == 't') &&
        (output[i + 2] == 'L' || output[i + 2] == 'l') && output[i + 3] == '=')
      return true;
  }
  return false;
}

}  // namespace

void preparePingPattern() {
  (void)pingTimePattern();
}

std::int64_t parsePingRTT(std::string_view output, std::int64_t fallback) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(output.begin(), output.end(), match, pingTimePattern())) return fallback;
  std::string digits = match[1].str();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return fallback;
  return value;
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
