#include "server/metrics/player_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace update_server {
namespace {

constexpr int index_bits = 12;
static_assert(PlayerSketch::registers == std::size_t{1} << index_bits);

std::int64_t period_of(PlayerSketch::Clock::time_point time) {
  return time.time_since_epoch() / PlayerSketch::period;
}

}  // namespace

void PlayerSketch::add(std::uint64_t player, Clock::time_point now) {
  const std::int64_t number = period_of(now);
  Period& period = periods_[static_cast<std::size_t>(number) % periods_.size()];
  if (period.number.load(std::memory_order_acquire) != number) {
    const std::lock_guard lock(period.clearing);
    if (period.number.load(std::memory_order_relaxed) != number) {
      for (auto& rank : period.ranks)
        rank.store(0, std::memory_order_relaxed);
      period.number.store(number, std::memory_order_release);
    }
  }
  // The hash's first bits pick the register; the rest give the rank, one more than its leading
  // zeros: the largest rank a register has seen tells how many players fell into it.
  const std::size_t index = player >> (64 - index_bits);
  const std::uint64_t rest = (player << index_bits) | (std::uint64_t{1} << (index_bits - 1));
  const auto rank = static_cast<std::uint8_t>(std::countl_zero(rest) + 1);
  auto& kept = period.ranks[index];
  for (std::uint8_t seen = kept.load(std::memory_order_relaxed); seen < rank;) {
    if (kept.compare_exchange_weak(seen, rank, std::memory_order_relaxed))
      break;
  }
}

double PlayerSketch::estimate(Clock::time_point now) const {
  const std::int64_t last = period_of(now);
  std::array<std::uint8_t, registers> ranks{};
  for (const Period& period : periods_) {
    const std::int64_t number = period.number.load(std::memory_order_acquire);
    if (number > last || number <= last - periods_in_window)
      continue;
    for (std::size_t i = 0; i < registers; ++i)
      ranks[i] = std::max(ranks[i], period.ranks[i].load(std::memory_order_relaxed));
  }
  double sum = 0;
  std::size_t empty = 0;
  for (const std::uint8_t rank : ranks) {
    sum += std::ldexp(1.0, -rank);
    empty += rank == 0 ? 1 : 0;
  }
  constexpr double m = registers;
  const double raw = 0.7213 / (1 + 1.079 / m) * m * m / sum;
  // Few players leave many registers empty: their count tells more than the ranks do.
  if (raw <= 2.5 * m && empty > 0)
    return m * std::log(m / static_cast<double>(empty));
  return raw;
}

}  // namespace update_server
