#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace update_server {

/// The most a publish adds to the file system of the release folder, in bytes, by what for.
struct PublishSpace {
  std::uint64_t release = 0;   // the copy of the new release, its signature, the small files
  std::uint64_t previous = 0;  // the copy of the release it replaces, kept as a patch base
  std::uint64_t patches = 0;   // the patches kept, and the one being checked

  std::uint64_t total() const { return release + previous + patches; }
};

/// What publishing a release of release_size bytes takes at most: its copy; the copy of the
/// launcher it replaces, of replaced_size bytes, unless one is kept already (none); and the
/// patches from patch_bases releases, each kept only under 60 % of the release, while one at a
/// time is made whole beside them, as large as zstd's bound for the release.
PublishSpace publish_space(std::uint64_t release_size, std::optional<std::uint64_t> replaced_size,
                           std::size_t patch_bases);

/// Refuses, saying how much is needed and how much is free, when the file system that holds
/// folder has less space free for this user than needed.
[[nodiscard]] std::expected<void, std::string> check_free_space(const std::string& folder,
                                                                const PublishSpace& needed);

}  // namespace update_server
