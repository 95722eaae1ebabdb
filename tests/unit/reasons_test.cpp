// Each reason text the checker records stands for one kind, and the verdicts
// go by the kind: the texts are written out here, so rewording one on the
// console side fails this table instead of changing a verdict unnoticed.
#include <gtest/gtest.h>

#include "formats/reasons.h"

namespace checker {
namespace {

TEST(ReasonKind, EachRecordedTextHasItsKind) {
  struct Case {
    const char* Text;
    ReasonKind Kind;
  };
  const Case cases[] = {
      {"нет соединения", ReasonKind::NoConnection},
      {"ошибка записи", ReasonKind::WriteFailed},
      {"нет ответа", ReasonKind::NoAnswer},
      {"неверный ответ сервера", ReasonKind::BadAnswer},
      {"таймаут", ReasonKind::Timeout},
      {"пропущено (нет ICMP)", ReasonKind::Skipped},
      {"", ReasonKind::None},
      // Near misses are no known kind: the match is exact.
      {"Нет ответа", ReasonKind::Other},
      {"нет ответа ", ReasonKind::Other},
      {"connection refused", ReasonKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(reasonKind({false, 0, c.Text}), c.Kind);
    // The flag is not read: the report keeps both as they came.
    EXPECT_EQ(reasonKind({true, 5, c.Text}), c.Kind);
  }
}

}  // namespace
}  // namespace checker
