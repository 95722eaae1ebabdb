// Why a check failed: the texts the probes record in ProtoResult::Err (and
// print), and the kind each text stands for, which is what a reader of a
// report (the service's verdicts) goes by.
#pragma once

#include "formats/records.h"

namespace checker {

// Reason texts of failed checks.
inline constexpr const char kReasonNoConnection[] = "нет соединения";
inline constexpr const char kReasonWriteFailed[] = "ошибка записи";
inline constexpr const char kReasonNoAnswer[] = "нет ответа";
inline constexpr const char kReasonBadAnswer[] = "неверный ответ сервера";
inline constexpr const char kReasonTimeout[] = "таймаут";
inline constexpr const char kReasonSkipped[] = "пропущено (нет ICMP)";

enum class ReasonKind {
  None,          // no reason recorded (a success, or a check that never ran)
  NoConnection,  // the connection was refused or could not be made
  WriteFailed,   // the request could not be sent
  NoAnswer,      // nothing came back
  BadAnswer,     // something answered that is not the responder
  Timeout,       // the time ran out
  Skipped,       // not run, because ICMP failed
  Other,         // a text of no known kind
};

// The kind of result's reason text. Only the text is read, not the OK flag:
// the report stores both as they came.
ReasonKind reasonKind(const ProtoResult& result);

}  // namespace checker
