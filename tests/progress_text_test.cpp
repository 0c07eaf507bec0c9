// The line under a download's title: the amounts, the speed and the time left, as the player
// reads them.
#include "shared/progress/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using shared::progress::progress_text;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

TEST(ProgressTextTest, SaysHowMuchHowFastAndHowLong) {
  const struct {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> bytes_per_second;
    std::optional<std::uint64_t> seconds_left;
    const char* text;
  } cases[] = {
      {12 * mib + 3 * mib / 10 + 1, 20 * mib, 2 * mib + mib / 10 + 1, 4,
       "12,3 из 20,0 МБ · 2,1 МБ/с · осталось 4 с"},
      // Nothing yet, and no speed measured yet.
      {0, 20 * mib, std::nullopt, std::nullopt, "0,0 из 20,0 МБ"},
      // Under a МБ, and just under: tenths are cut, so the total shows only once it is there.
      {mib / 2, 20 * mib, mib / 4, 78, "0,5 из 20,0 МБ · 0,2 МБ/с · осталось 1 мин 18 с"},
      {1, mib, std::nullopt, std::nullopt, "0,0 из 1,0 МБ"},
      {mib - 1, mib, mib, 1, "0,9 из 1,0 МБ · 1,0 МБ/с · осталось 1 с"},
      {20 * mib - 1, 20 * mib, 5 * mib, 1, "19,9 из 20,0 МБ · 5,0 МБ/с · осталось 1 с"},
      // Exact МБ.
      {20 * mib, 20 * mib, 5 * mib, 0, "20,0 из 20,0 МБ · 5,0 МБ/с · осталось 0 с"},
      {3 * mib, 7 * mib, std::nullopt, std::nullopt, "3,0 из 7,0 МБ"},
      // A total not known, or proved wrong: the amount and the speed alone.
      {12 * mib + 3 * mib / 10 + 1, std::nullopt, 2 * mib + mib / 10 + 1, std::nullopt,
       "12,3 МБ · 2,1 МБ/с"},
      {0, std::nullopt, std::nullopt, std::nullopt, "0,0 МБ"},
      // A stalled download: a speed of 0 and no time left.
      {5 * mib, 20 * mib, 0, std::nullopt, "5,0 из 20,0 МБ · 0,0 МБ/с"},
      // Minutes and seconds from a minute on; a very long time stays in minutes.
      {0, 20 * mib, 1, 59, "0,0 из 20,0 МБ · 0,0 МБ/с · осталось 59 с"},
      {0, 20 * mib, 1, 60, "0,0 из 20,0 МБ · 0,0 МБ/с · осталось 1 мин 0 с"},
      {0, 20 * mib, 1, 20971520, "0,0 из 20,0 МБ · 0,0 МБ/с · осталось 349525 мин 20 с"},
      // The largest amounts do not overflow.
      {UINT64_MAX, UINT64_MAX, UINT64_MAX, 0,
       "17592186044415,9 из 17592186044415,9 МБ · 17592186044415,9 МБ/с · осталось 0 с"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(progress_text({.done = row.done,
                             .total = row.total,
                             .bytes_per_second = row.bytes_per_second,
                             .seconds_left = row.seconds_left}),
              row.text);
  }
}

}  // namespace
