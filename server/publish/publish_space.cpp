/*
 * Bounds from above what a publish will write, then compares that with what the file system has
 * left. The first step is arithmetic on sizes alone; the second asks the system and, when room is
 * short, spells out the same parts in its error.
 */
#include "server/publish/publish_space.h"

#include <sys/statvfs.h>
#include <zstd.h>

#include "base/io_error.h"
#include "base/quoted.h"

namespace update_server {
namespace {

// The signatures, the rollout's state, the record of retired files, the folder's keys: a few
// small files, each a block or two.
constexpr std::uint64_t small_files = 64 << 10;

// Tenths of a MiB: needs rounded up, what is free rounded down.
std::string mib(std::uint64_t bytes, bool round_up) {
  constexpr std::uint64_t mebibyte = 1 << 20;
  // One byte needed shows as 0.1 MiB, since (10 + 1048575) / 1048576 is 1, while one byte free
  // shows as 0.0 MiB. Rounding apart keeps a narrow shortage from reading as enough.
  const std::uint64_t tenths = (bytes * 10 + (round_up ? mebibyte - 1 : 0)) / mebibyte;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

}  // namespace

PublishSpace publish_space(std::uint64_t release_size, std::optional<std::uint64_t> replaced_size,
                           std::size_t patch_bases) {
  PublishSpace space;
  space.release = release_size + small_files;
  space.previous = replaced_size.value_or(0);
  if (patch_bases > 0) {
    // 60 % rounded up: 101 bytes give (6060 + 99) / 100 = 61.
    const std::uint64_t kept = (release_size * 60 + 99) / 100;
    // With three bases, two patches count at the kept size and one at zstd's worst case, which is
    // larger than the release itself. The check above keeps patch_bases - 1 from wrapping round at
    // zero.
    space.patches = (patch_bases - 1) * kept + ZSTD_compressBound(release_size);
  }
  return space;
}

std::expected<void, std::string> check_free_space(const std::string& folder,
                                                  const PublishSpace& needed) {
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0)
    return std::unexpected("the space free on the file system of " + shared::quoted(folder) + ": " +
                           shared::IoError::last_os_error().reason());
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize, not f_bsize.
  const std::uint64_t free = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  if (free >= needed.total())
    return {};
  std::string parts = mib(needed.release, true) + " for the release";
  // Parts of zero bytes go unmentioned. Each is rounded up by itself, so together they can show
  // slightly more than the total.
  if (needed.previous > 0)
    parts +=
        ", " + mib(needed.previous, true) + " for the copy in previous/ of the one it replaces";
  if (needed.patches > 0)
    parts += ", " + mib(needed.patches, true) + " for its patches";
  return std::unexpected("not enough space on the file system of " + shared::quoted(folder) +
                         ": this publish needs up to " + mib(needed.total(), true) + " (" + parts +
                         ") and " + mib(free, false) +
                         " are free; nothing was written. Make room (update-server prune "
                         "removes what is retired) or give the folder a larger file system");
}

}  // namespace update_server
