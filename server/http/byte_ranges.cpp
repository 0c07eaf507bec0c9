#include "server/http/byte_ranges.h"

#include <algorithm>

namespace update_server {
namespace {

/// The requested ranges that lie within the file, as first and last byte.
httplib::Ranges within_file(const httplib::Ranges& requested, std::uint64_t size) {
  const auto end = static_cast<ssize_t>(size);
  httplib::Ranges within;
  for (auto [first, last] : requested) {
    if (first < 0) {
      first = std::max<ssize_t>(0, end - last);
      last = end - 1;
    } else if (last < 0 || last >= end) {
      last = end - 1;
    }
    if (first <= last && first < end)
      within.emplace_back(first, last);
  }
  return within;
}

httplib::Ranges merged(httplib::Ranges ranges) {
  std::ranges::sort(ranges);
  httplib::Ranges parts;
  for (const auto& range : ranges) {
    if (!parts.empty() && range.first <= parts.back().second + 1)
      parts.back().second = std::max(parts.back().second, range.second);
    else
      parts.push_back(range);
  }
  return parts;
}

}  // namespace

RangePlan plan_ranges(const httplib::Ranges& requested, std::uint64_t size) {
  if (requested.empty() || requested.size() > max_ranges)
    return {};
  httplib::Ranges within = within_file(requested, size);
  if (within.empty())
    return {RangePlan::Kind::Unsatisfiable, {}};
  std::uint64_t total = 0;
  for (const auto& [first, last] : within)
    total += static_cast<std::uint64_t>(last - first + 1);
  // Ranges that ask for more than the file, overlapping, would make the answer larger than
  // the file itself: the file is sent once, whole.
  if (total > size)
    return {};
  return {RangePlan::Kind::Parts, merged(std::move(within))};
}

}  // namespace update_server
