// The update server's weighing of a Range against a release file: few ranges, merged, never
// more than the file.
#include "server/http/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using update_server::plan_ranges;
using update_server::RangePlan;
using Kind = RangePlan::Kind;

TEST(ByteRangesTest, WeighsRangesAgainstTheFile) {
  // The last byte of the file is at 999, so {900, -1} must come back as {900, 999} and {950, 5000}
  // must be cut to {950, 999}.
  constexpr std::uint64_t size = 1000;
  const httplib::Ranges whole_twice = {{0, -1}, {0, -1}};
  // Nine one-byte ranges at 0, 10, 20 and so on neither overlap nor touch, so merging can't lower
  // their number. Eight of them are still served as parts, the ninth turns the plan into the whole
  // file.
  httplib::Ranges many_small;
  for (ssize_t i = 0; i < 9; ++i)
    many_small.emplace_back(i * 10, i * 10);
  const httplib::Ranges eight_small(many_small.begin(), many_small.begin() + 8);
  httplib::Ranges amplifying(1300, {0, -1});
  // The bytes asked for are added up before merging: {0, 599} and {400, 999} ask for 1200 of 1000
  // bytes and get Whole, though merged they would fit. {0, 499} with {100, 199} asks for 600 and
  // stays Parts.
  const struct {
    const char* name;
    httplib::Ranges requested;
    Kind kind;
    httplib::Ranges parts;
  } cases[] = {
      {"no Range", {}, Kind::Whole, {}},
      {"one range", {{100, 199}}, Kind::Parts, {{100, 199}}},
      {"from an offset to the end", {{900, -1}}, Kind::Parts, {{900, 999}}},
      {"the last bytes", {{-1, 10}}, Kind::Parts, {{990, 999}}},
      {"more last bytes than the file has", {{-1, 5000}}, Kind::Parts, {{0, 999}}},
      {"a range past the end", {{950, 5000}}, Kind::Parts, {{950, 999}}},
      {"overlapping ranges are merged", {{0, 99}, {50, 149}}, Kind::Parts, {{0, 149}}},
      {"touching ranges are merged", {{0, 99}, {100, 199}}, Kind::Parts, {{0, 199}}},
      {"apart ranges stay apart, in file order",
       {{500, 599}, {0, 99}},
       Kind::Parts,
       {{0, 99}, {500, 599}}},
      {"a range inside another", {{0, 499}, {100, 199}}, Kind::Parts, {{0, 499}}},
      {"a range beyond the end is left out", {{0, 9}, {1000, 1099}}, Kind::Parts, {{0, 9}}},
      {"as many ranges as allowed", eight_small, Kind::Parts, eight_small},
      {"one range too many", many_small, Kind::Whole, {}},
      {"the whole file twice", whole_twice, Kind::Whole, {}},
      {"1300 times the whole file", amplifying, Kind::Whole, {}},
      {"overlaps that add up to more than the file", {{0, 599}, {400, 999}}, Kind::Whole, {}},
      {"wholly beyond the end", {{1000, -1}}, Kind::Unsatisfiable, {}},
      {"the last 0 bytes", {{-1, 0}}, Kind::Unsatisfiable, {}},
      {"first after last", {{200, 100}}, Kind::Unsatisfiable, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const RangePlan plan = plan_ranges(row.requested, size);
    EXPECT_EQ(plan.kind, row.kind);
    // The list is compared for every kind, so Whole and Unsatisfiable must come with no parts.
    EXPECT_EQ(plan.parts, row.parts);
  }
}

TEST(ByteRangesTest, AnEmptyFileHasNoRangeToGive) {
  // No byte exists for a range to name, not even from offset 0, while a request without a Range
  // still gets the empty file whole.
  EXPECT_EQ(plan_ranges({{0, -1}}, 0).kind, Kind::Unsatisfiable);
  EXPECT_EQ(plan_ranges({}, 0).kind, Kind::Whole);
}

}  // namespace
