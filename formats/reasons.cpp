/*
 * Maps a check's recorded reason text to its kind by exact lookup in a small fixed table.
 */
#include "formats/reasons.h"

#include <string_view>

namespace checker {

ReasonKind reasonKind(const ProtoResult& result) {
  struct Known {
    std::string_view Text;
    ReasonKind Kind;
  };
  static constexpr Known kKnown[] = {{kReasonNoConnection, ReasonKind::NoConnection},
                                     {kReasonWriteFailed, ReasonKind::WriteFailed},
                                     {kReasonNoAnswer, ReasonKind::NoAnswer},
                                     {kReasonBadAnswer, ReasonKind::BadAnswer},
                                     {kReasonTimeout, ReasonKind::Timeout},
                                     {kReasonSkipped, ReasonKind::Skipped}};
  // Must precede the lookup: an empty text matches no row and would come out as Other.
  if (result.Err.empty()) return ReasonKind::None;
  for (const Known& known : kKnown)
    if (result.Err == known.Text) return known.Kind;
  // Even one extra trailing space in a known text lands here.
  return ReasonKind::Other;
}

}  // namespace checker
