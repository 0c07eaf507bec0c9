/*
 * Keeps a map entry for an address only while its count is above zero: add creates it at 1 and
 * remove erases it on reaching 0.
 */
#include "address_counts.h"

namespace update_server {

bool AddressCounts::add(std::string_view address) {
  auto it = counts_.find(address);
  if (it == counts_.end()) {
    counts_.emplace(std::string(address), 1);
    return true;
  }
  // With a limit of 2, the third add finds 2 here and is refused uncounted.
  if (limit_ != 0 && it->second >= limit_)
    return false;
  ++it->second;
  return true;
}

void AddressCounts::remove(std::string_view address) {
  const auto it = counts_.find(address);
  if (it != counts_.end() && --it->second == 0)
    counts_.erase(it);
}

std::size_t AddressCounts::count(std::string_view address) const {
  const auto it = counts_.find(address);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace update_server
