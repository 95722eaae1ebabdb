// The real operations of a check pass, bound to the build-time settings.
#pragma once

#include "main/loop.h"

namespace checker {

CheckOperations realOperations();

}  // namespace checker
