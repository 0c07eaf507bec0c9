#pragma once

#include <expected>
#include <string>
#include <vector>

namespace update_server {

/// The URLs, as paths on the server, that a publish or a prune changed, for a CDN in front:
/// the new ones to fetch ahead of the players, the mutable ones whose bytes changed, and those
/// to purge, retired now (removed after the grace period) or removed.
struct PublishedUrls {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> retired;
  std::vector<std::string> removed;

  /// One line a URL: "added <path>", "changed <path>", "retired <path>", "removed <path>".
  std::string text() const;
};

/// The path on the server of a file of the release folder: "/releases/<relative path>".
std::string url_path(const std::string& relative_path);

/// Writes the text of the URLs to path whole, in place of what is there.
[[nodiscard]] std::expected<void, std::string> write_urls(const std::string& path,
                                                          const PublishedUrls& urls);

}  // namespace update_server
