/*
 * Picks the caching header for one path: a content-named file gets the immutable value whatever
 * the policy says, others no-cache or the policy's lifetime.
 */
#include "cache_policy.h"

#include "served_file.h"

namespace update_server {

std::string cache_control(const CachePolicy& policy, std::string_view relative_path,
                          std::string_view sha1) {
  if (served_file(relative_path, sha1).content_named)
    return std::string(immutable_cache_control);
  if (policy.mutable_lifetime.count() == 0)
    return "no-cache";
  return "public, max-age=" + std::to_string(policy.mutable_lifetime.count());
}

}  // namespace update_server
