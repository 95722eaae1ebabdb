// Which TCP connections the responder takes: a cap on all open connections
// and one per source prefix, the caps fitted to the descriptor limit, and
// the shedding of waiting connections when no descriptor is left. Pure
// bookkeeping: the server does the sockets.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>

#include "base/error.h"
#include "source_prefix.h"

namespace responder {

struct ConnectionCaps {
  std::size_t Max = 0;        // open connections in all
  std::size_t PerSource = 0;  // open connections from one source prefix
};

// The caps that fit a descriptor limit of which reserved descriptors are
// needed for other things: unchanged when they fit (or there is no limit,
// unlimited), else Max lowered to what is left and PerSource kept at its
// share of Max (at least 1). An error when nothing is left for connections.
checker::Result<ConnectionCaps> fitCaps(ConnectionCaps wanted, std::size_t limit, bool unlimited,
                                        std::size_t reserved);

class ConnectionAdmission {
 public:
  enum class Verdict {
    Admitted,
    AtCap,        // refused: the cap on all connections is reached
    AtCapFirst,   // the same, the first time since the count was below it
    AtSourceCap,  // refused: the cap of this source prefix is reached
  };

  explicit ConnectionAdmission(ConnectionCaps caps) : caps_(caps) {}

  // Counts the connection in when it is admitted.
  Verdict admit(const SourcePrefix& source);
  // Counts an admitted connection out. True when that takes the count below
  // the cap after a refusal at the cap (the log says so once).
  bool release(const SourcePrefix& source);

  std::size_t open() const { return open_; }
  std::size_t openFrom(const SourcePrefix& source) const;
  const ConnectionCaps& caps() const { return caps_; }

 private:
  ConnectionCaps caps_;
  std::size_t open_ = 0;
  std::unordered_map<SourcePrefix, std::size_t, PrefixHash> perSource_;
  bool atCap_ = false;  // refused at the cap since last below it
};

// Out of descriptors: the spare one makes room to take the oldest waiting
// connection off the backlog and close it, so that the listener does not
// stay ready and wake the loop at once, again and again.
enum class Shed { Closed, NoneWaiting, Failed };
struct SheddingSteps {
  std::function<bool()> SpareHeld;
  std::function<void()> ReleaseSpare;
  std::function<void()> TakeSpare;
  // Accepts one waiting connection and closes it: 0, or the errno.
  std::function<int()> AcceptAndClose;
};
Shed shedConnection(const SheddingSteps& steps);

}  // namespace responder
