// Running a system command bound to a deadline.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace checker::platform {

// Standard output kept of one command; what comes after is read and
// dropped, so a runaway command cannot eat the memory (the commands we run
// print a few kilobytes).
inline constexpr std::size_t kProcessOutputLimit = 4 * 1024 * 1024;

struct ProcessOutcome {
  enum class End {
    Exited,      // ran to its end; ExitCode holds its status (a death by a
                 // signal not ours counts here, with a non-zero code)
    Killed,      // the deadline passed and the process (tree) was killed
    NotStarted,  // not found on the search path, not startable, or the deadline had passed
  };
  End How = End::NotStarted;
  int ExitCode = -1;   // meaningful only for Exited
  std::string Output;  // standard output captured until it ended, raw bytes,
                       // at most kProcessOutputLimit
};

// Runs program with args, without a shell (each argument reaches the command
// as given). The program is looked up on the executable search path only,
// its entries as written: empty and relative entries are skipped, every
// absolute entry counts (also the current directory's or our own folder's),
// and no folder that is not on it is ever searched (neither the current
// directory nor our own folder); the command is started by its absolute path.
// Standard output is captured into memory; standard error is discarded; the
// command gets no input (an empty or null input). When deadline has already
// passed the command is not started; when it passes while the command runs,
// the process (and on Windows its whole tree) is killed and reaped. Every
// descriptor, handle and child is released before returning. Blocks until
// the command ends or is killed.
ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          TimePoint deadline);

}  // namespace checker::platform
