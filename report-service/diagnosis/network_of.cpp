#include "diagnosis/network_of.h"

#include "diagnosis/address_prefix.h"

namespace reportsvc {

std::string networkOf(std::string_view address) {
  return addressPrefix(address, 16, 48);
}

}  // namespace reportsvc
