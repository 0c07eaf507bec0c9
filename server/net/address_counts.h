#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace update_server {

/// The name under which a client's connections are counted: an IPv4 address as it is (also
/// one mapped into IPv6, as a dual-stack socket gives it), an IPv6 address by the network
/// its first prefix_length bits name ("2001:db8:1:2::/64"). One IPv6 subscriber, and often
/// one machine, holds a whole /64 and may use any address in it, each new one at will: counted
/// address by address, one client could hold a share for each of them.
std::string counted_address(const sockaddr_storage& address, unsigned prefix_length);

/// Whether one more connection may be held.
enum class Admission { Admitted, AddressFull, ServerFull };

/// How many connections each client address has open, and all of them together. Not
/// synchronised.
class AddressCounts {
 public:
  /// per_address 0: no limit.
  explicit AddressCounts(std::size_t per_address) : per_address_(per_address) {}

  /// Counts one more connection from the address, unless it already has its share open or
  /// there are ceiling connections in all (0: no limit).
  [[nodiscard]] Admission add(std::string_view address, std::size_t ceiling);
  /// Counts one connection from the address less.
  void remove(std::string_view address);
  std::size_t total() const { return total_; }

 private:
  std::size_t per_address_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

}  // namespace update_server
