#include "build_settings.h"
#include "service/service.h"

namespace checker {

ServiceSettings builtInServiceSettings() {
  return {settings::kApiBase, {settings::kAddressEchoURL1, settings::kAddressEchoURL2}};
}

}  // namespace checker
