#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace update_server {

/// How many connections each client address has open. Not synchronised.
class AddressCounts {
 public:
  /// limit 0: no limit.
  explicit AddressCounts(std::size_t limit) : limit_(limit) {}

  /// Counts one more connection from the address, unless it already has the limit open.
  [[nodiscard]] bool add(std::string_view address);
  /// Counts one connection from the address less.
  void remove(std::string_view address);
  std::size_t count(std::string_view address) const;

 private:
  std::size_t limit_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace update_server
