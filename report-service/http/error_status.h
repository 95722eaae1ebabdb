// The one table from an error's kind to the HTTP status the service answers
// it with: handlers pass errors on, none picks a status from an error's text.
#pragma once

#include "base/error.h"

namespace reportsvc {

int httpStatus(checker::ErrorKind kind);

}  // namespace reportsvc
