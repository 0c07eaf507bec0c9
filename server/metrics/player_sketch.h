#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace update_server {

/// The distinct players seen over the last hour, in bounded memory: a HyperLogLog sketch of
/// 4096 registers for each ten minutes, the estimate taken over the current ten minutes and the
/// five before them (a window of 50 to 60 minutes). Its standard error is 1.04 / sqrt(4096),
/// 1.6 %, whatever the number of players: within 3.3 % of the true count 19 times in 20, and
/// within 4.9 % all but 3 times in 1000. One sketch takes 8 x 4 KiB. Safe to add to from many
/// threads at once; an add that meets a register already as high, the usual case, only reads.
class PlayerSketch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t registers = 4096;
  static constexpr auto period = std::chrono::minutes(10);
  static constexpr int periods_in_window = 6;

  /// The player (player_hash of its address) was seen at now.
  void add(std::uint64_t player, Clock::time_point now);
  /// The estimated number of distinct players seen in the window that ends at now.
  double estimate(Clock::time_point now) const;

 private:
  struct Period {
    std::atomic<std::int64_t> number{-1};  // which ten minutes the registers are of
    std::mutex clearing;                   // taken only to start the registers afresh
    std::array<std::atomic<std::uint8_t>, registers> ranks{};
  };

  // The window's periods and two more, each period's registers made afresh when it begins.
  std::array<Period, periods_in_window + 2> periods_;
};

}  // namespace update_server
