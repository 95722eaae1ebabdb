#include "http/error_status.h"

namespace reportsvc {

int httpStatus(checker::ErrorKind kind) {
  using checker::ErrorKind;
  switch (kind) {
    case ErrorKind::BadInput:
      return 400;
    // The client may try again: the service or what it waits on is busy or
    // down for now.
    case ErrorKind::Timeout:
    case ErrorKind::Unreachable:
      return 503;
    case ErrorKind::Internal:
      return 500;
  }
  return 500;
}

}  // namespace reportsvc
