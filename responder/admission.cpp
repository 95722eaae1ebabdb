/*
 * Counts connections against two caps, and touches no socket itself. fitCaps shrinks the wanted
 * caps to a descriptor limit. admit and release move the total and the count per source together,
 * so an Admitted verdict needs one release with the same source.
 */
#include "admission.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace responder {

checker::Result<ConnectionCaps> fitCaps(ConnectionCaps wanted, std::size_t limit, bool unlimited,
                                        std::size_t reserved) {
  if (unlimited || limit >= wanted.Max + reserved) return {wanted, checker::Error::none()};
  if (limit <= reserved)
    return {wanted,
            checker::Error::make(checker::ErrorKind::BadInput,
                                 "the descriptor limit of " + std::to_string(limit) +
                                     " leaves no room for connections (raise LimitNOFILE)")};
  ConnectionCaps fitted;
  // Wanted caps of 1000 and 50 with a limit of 600 and 100 reserved give 500 and 50 * 500 / 1000 =
  // 25. wanted.Max is not 0 here, as 0 would have passed the first test.
  fitted.Max = limit - reserved;
  // The cap per source keeps its share of the whole.
  fitted.PerSource = std::max<std::size_t>(1, wanted.PerSource * fitted.Max / wanted.Max);
  return {fitted, checker::Error::none()};
}

ConnectionAdmission::Verdict ConnectionAdmission::admit(const SourcePrefix& source) {
  if (open_ >= caps_.Max) {
    if (atCap_) return Verdict::AtCap;
    atCap_ = true;
    return Verdict::AtCapFirst;
  }
  std::size_t& fromSource = perSource_[source];
  if (fromSource >= caps_.PerSource) {
    // The lookup inserted a zero entry for a new source; with a PerSource of 0 it would stay
    // behind.
    if (fromSource == 0) perSource_.erase(source);
    return Verdict::AtSourceCap;
  }
  ++fromSource;
  ++open_;
  return Verdict::Admitted;
}

bool ConnectionAdmission::release(const SourcePrefix& source) {
  auto fromSource = perSource_.find(source);
  if (fromSource == perSource_.end()) return false;
  if (--fromSource->second == 0) perSource_.erase(fromSource);
  --open_;
  if (atCap_ && open_ < caps_.Max) {
    atCap_ = false;
    return true;
  }
  return false;
}

std::size_t ConnectionAdmission::openFrom(const SourcePrefix& source) const {
  auto fromSource = perSource_.find(source);
  return fromSource == perSource_.end() ? 0 : fromSource->second;
}

Shed shedConnection(const SheddingSteps& steps) {
  if (!steps.SpareHeld()) return Shed::Failed;
  steps.ReleaseSpare();
  int err = steps.AcceptAndClose();
  // Taken back before err is judged, so a failed accept restores the spare too.
  steps.TakeSpare();
  if (err == 0) return Shed::Closed;
  return err == EAGAIN || err == EWOULDBLOCK ? Shed::NoneWaiting : Shed::Failed;
}

}  // namespace responder
