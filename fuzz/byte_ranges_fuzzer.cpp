// A Range header as httplib reads it, weighed against a file: the parts are sorted, disjoint
// and inside the file, and cover exactly the bytes that the requested ranges cover in it.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "server/http/byte_ranges.h"

namespace {

using update_server::plan_ranges;
using update_server::RangePlan;

// The bytes of a file of size bytes that one requested range covers, as [first, end).
std::pair<std::uint64_t, std::uint64_t> covered(std::pair<ssize_t, ssize_t> range,
                                                std::uint64_t size) {
  const auto [first, last] = range;
  if (first < 0) {  // "-N": the last N bytes; httplib reads "-" as -1 of them
    if (last <= 0)
      return {size, size};
    const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
    return {size - count, size};
  }
  const auto begin = static_cast<std::uint64_t>(first);
  if (begin >= size)
    return {size, size};
  const std::uint64_t end = last < 0 ? size : std::min(size, static_cast<std::uint64_t>(last) + 1);
  return {begin, std::max(begin, end)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Small files, so that their bytes can be counted one by one.
  const auto file_size = input.ConsumeIntegralInRange<std::uint64_t>(0, 4096);
  const std::string header = input.ConsumeRemainingBytesAsString();
  httplib::Ranges requested;
  try {
    if (!httplib::detail::parse_range_header(header, requested))
      return 0;
  } catch (const std::exception&) {
    return 0;  // httplib's own, before the ranges are weighed
  }
  const RangePlan plan = plan_ranges(requested, file_size);

  std::vector<bool> asked(file_size, false);
  std::uint64_t asked_total = 0;
  for (const auto& range : requested) {
    const auto [begin, end] = covered(range, file_size);
    asked_total += end - begin;
    std::fill(asked.begin() + begin, asked.begin() + end, true);
  }
  const bool any = std::ranges::find(asked, true) != asked.end();
  switch (plan.kind) {
    case RangePlan::Kind::Whole:
      FUZZ_CHECK(plan.parts.empty());
      FUZZ_CHECK(requested.empty() || requested.size() > update_server::max_ranges ||
                 asked_total > file_size);
      return 0;
    case RangePlan::Kind::Unsatisfiable:
      FUZZ_CHECK(!any && !requested.empty() && requested.size() <= update_server::max_ranges);
      return 0;
    case RangePlan::Kind::Parts:
      break;
  }
  FUZZ_CHECK(!plan.parts.empty() && asked_total <= file_size);
  std::vector<bool> sent(file_size, false);
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const auto [first, last] = plan.parts[i];
    FUZZ_CHECK(0 <= first && first <= last && static_cast<std::uint64_t>(last) < file_size);
    // After the one before it, with a gap: touching parts are one.
    if (i > 0)
      FUZZ_CHECK(first > plan.parts[i - 1].second + 1);
    std::fill(sent.begin() + first, sent.begin() + last + 1, true);
  }
  FUZZ_CHECK(sent == asked);
  return 0;
}
