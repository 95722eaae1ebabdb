// The main loop and one check pass.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "formats/records.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "target/deadline.h"

namespace checker {

using platform::ConsoleInput;
using platform::ConsoleModes;
using platform::ConsoleOutput;

// The operations a check pass calls, injected so that a whole pass can run
// with fakes. Every one of them is required.
struct CheckOperations {
  // The server list; only whether Err is set is used.
  std::function<Result<std::vector<ServerEntry>>()> loadServers;
  // True when another version is published (the notice is then printed).
  std::function<bool(ConsoleOutput&)> checkUpdate;
  // The public address text, "неизвестен" when none was found.
  std::function<std::string()> getExternalIP;
  // Checks one target under its deadline, printing the target's four lines.
  std::function<ServerCheck(ConsoleOutput&, const Deadline&, const srv&)> checkServer;
  // Creates the report; on an error the receipt is empty.
  std::function<Result<ReportReceipt>(const Report&)> sendReport;
  // Replaces the report stored under key; outcome not reported.
  std::function<void(const std::string& key, const Report&)> updateReport;
};

// What a pass needs besides its operations.
struct PassContext {
  ConsoleOutput& Out;
  Clock& Monotonic;
  CheckOperations Ops;
  // The report's os text ("windows/amd64", "linux/amd64").
  std::string OS;
  // The pass's timestamp, taken once before the first target.
  std::function<std::string()> Timestamp;
};

// Local time as RFC 3339 with whole seconds and the numeric offset, "Z" when
// the offset is zero.
std::string formatTimestamp(const platform::LocalTime& time);
// formatTimestamp of the current local time.
std::string currentTimestamp();

// Splits the server list into probe targets, in list order.
std::vector<srv> expandTargets(const std::vector<ServerEntry>& servers);

// Prints the title box.
void printHeader(ConsoleOutput& out);

// One check pass. True: another version is published and the program ends.
bool runOnce(PassContext& pass);

// Reads lines from standard input through one 4096-byte buffer that keeps
// what it read ahead from one call to the next.
class LineReader {
 public:
  explicit LineReader(ConsoleInput& in) : in_(in) {}
  // The bytes up to and including the next line feed, or up to the end of
  // input (or a read error) when none comes; possibly empty. After an end,
  // a pipe is not read again; a terminal is read again at the next call.
  std::string readLine();

 private:
  static constexpr std::size_t kBufferSize = 4096;
  ConsoleInput& in_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
};

// The repeat prompt. True means run again.
bool askRepeat(ConsoleOutput& out, LineReader& reader);

// Counts down duration on one console line, then blanks it.
void waitCooldown(ConsoleOutput& out, Clock& clock, Duration duration);

inline constexpr Duration kCooldown = std::chrono::seconds(60);

// Passes until one ends for an update or the user declines to repeat. The
// console's modes are switched for each pass (the countdown before it
// included) and each prompt, and restored on the way out.
void mainLoop(PassContext& pass, LineReader& reader, ConsoleModes& modes);

}  // namespace checker
