/*
 * Turns an address into a grouping label: the owner's text when a table is given and knows the
 * address, otherwise its /16 or /48 prefix.
 */
#include "diagnosis/network_of.h"

#include "diagnosis/address_prefix.h"

namespace reportsvc {

std::string networkOf(std::string_view address) {
  return addressPrefix(address, 16, 48);
}

std::string ownerNetworkOf(std::string_view address, const IPOwnerTable* owners) {
  if (owners) {
    if (auto parsed = checker::parseIPAddress(address))
      if (auto owner = owners->find(*parsed)) return ownerText(*owner);
  }
  return networkOf(address);
}

}  // namespace reportsvc
