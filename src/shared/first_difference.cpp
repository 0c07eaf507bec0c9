#include "shared/first_difference.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/processors.h"

namespace shared {
namespace {

// Large reads: the comparison costs little beside the copy out of the file.
constexpr std::size_t piece_size = 1 << 20;
// A large file is compared in parts side by side, a piece or more each, one a processor up to
// this many: copying out of the file and comparing is bound by what one core does, not yet by
// memory.
constexpr std::size_t most_parts = 4;

using Difference = IoResult<std::optional<std::uint64_t>>;

// The first difference between the file and bytes within part, at the offsets part has in
// bytes; a file that ends within part differs where it ends.
Difference difference_within(const sys::FileDescriptor& file, std::span<const std::byte> part,
                             std::uint64_t start) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  for (std::size_t offset = 0; offset < part.size();) {
    const std::span<const std::byte> expected =
        part.subspan(offset, std::min(piece_size, part.size() - offset));
    IoResult<std::size_t> count =
        sys::read_all_at(file, std::span(buffer.get(), expected.size()), start + offset);
    if (!count)
      return std::unexpected(count.error());
    // memcmp first: it is many times faster than a loop that finds the byte.
    if (std::memcmp(buffer.get(), expected.data(), *count) != 0) {
      const auto found = std::ranges::mismatch(std::span(buffer.get(), *count), expected);
      return start + offset + static_cast<std::uint64_t>(found.in2 - expected.begin());
    }
    if (*count < expected.size())
      return start + offset + *count;
    offset += expected.size();
  }
  return std::nullopt;
}

// Whether the file goes on past size bytes.
Difference difference_beyond(const sys::FileDescriptor& file, std::uint64_t size) {
  std::byte next;
  IoResult<std::size_t> count = sys::read_all_at(file, std::span(&next, 1), size);
  if (!count)
    return std::unexpected(count.error());
  return *count == 0 ? std::nullopt : std::optional(size);
}

}  // namespace

IoResult<std::optional<std::uint64_t>> first_difference(const sys::FileDescriptor& file,
                                                        std::span<const std::byte> bytes) {
  const std::size_t parts =
      std::clamp(std::min(platform::usable_processors(), bytes.size() / piece_size), std::size_t{1},
                 most_parts);
  const std::size_t part_size = bytes.size() / parts;
  std::vector<Difference> found(parts, std::nullopt);
  std::vector<std::thread> helpers;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t start = part * part_size;
    const std::size_t size = part + 1 < parts ? part_size : bytes.size() - start;
    const auto compare = [&, part, start, size] {
      found[part] = difference_within(file, bytes.subspan(start, size), start);
    };
    // The last part, or any for which no thread can be had, on this thread.
    try {
      if (part + 1 < parts) {
        helpers.emplace_back(compare);
        continue;
      }
    } catch (const std::system_error&) {
    }
    compare();
  }
  for (std::thread& helper : helpers)
    helper.join();
  for (const Difference& difference : found) {
    if (!difference || *difference)
      return difference;
  }
  return difference_beyond(file, bytes.size());
}

}  // namespace shared
