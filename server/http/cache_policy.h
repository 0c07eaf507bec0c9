#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace update_server {

/// How long caches in front of the server (a CDN, nginx's proxy_cache, a client's) may keep
/// what it answers.
struct CachePolicy {
  /// For a file whose name does not fix its bytes ("linux/launcher", a signature published
  /// again): 0, every use asks the server (which answers a cache's revalidation with 304).
  std::chrono::seconds mutable_lifetime{0};
};

/// A content-named file is kept a year and never revalidated: its bytes never change.
inline constexpr std::string_view immutable_cache_control = "public, max-age=31536000, immutable";
/// Update checks and refusals describe the folder at one moment: no cache keeps them.
inline constexpr std::string_view uncached = "no-store";

/// The Cache-Control of a file: content_named when its name fixes its bytes.
std::string cache_control(const CachePolicy& policy, bool content_named);

}  // namespace update_server
