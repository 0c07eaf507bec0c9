#include "shared/first_difference.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace shared {
namespace {

// Large reads: the comparison costs little beside the copy out of the file.
constexpr std::size_t piece_size = 1 << 20;

// Reads what lies at offset into piece, a short read only at the end of the file.
IoResult<std::size_t> read_piece(const sys::FileDescriptor& file, std::span<std::byte> piece,
                                 std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < piece.size()) {
    IoResult<std::size_t> count = sys::read_at(file, piece.subspan(filled), offset + filled);
    if (!count) {
      if (count.error().kind() == ErrorKind::Interrupted)
        continue;
      return std::unexpected(count.error());
    }
    if (*count == 0)
      break;
    filled += *count;
  }
  return filled;
}

}  // namespace

IoResult<std::optional<std::uint64_t>> first_difference(const sys::FileDescriptor& file,
                                                        std::span<const std::byte> bytes) {
  // One byte more than bytes hold, so that a longer file is seen.
  const std::size_t buffer_size = std::min(piece_size, bytes.size() + 1);
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(buffer_size);
  for (std::uint64_t offset = 0;;) {
    const std::span<const std::byte> expected =
        bytes.subspan(static_cast<std::size_t>(offset),
                      std::min(buffer_size, bytes.size() - static_cast<std::size_t>(offset)));
    // Where the bytes end, a single byte tells whether the file goes on.
    const std::size_t wanted = expected.empty() ? 1 : expected.size();
    IoResult<std::size_t> count = read_piece(file, std::span(buffer.get(), wanted), offset);
    if (!count)
      return std::unexpected(count.error());
    const std::size_t common = std::min(*count, expected.size());
    // memcmp first: it is many times faster than a loop that finds the byte.
    if (std::memcmp(buffer.get(), expected.data(), common) != 0) {
      const auto found = std::ranges::mismatch(std::span(buffer.get(), common), expected);
      return offset + static_cast<std::uint64_t>(found.in2 - expected.begin());
    }
    if (common < expected.size() || *count > expected.size())
      return offset + common;
    if (expected.empty())
      return std::nullopt;
    offset += expected.size();
  }
}

}  // namespace shared
