/*
 * Picks a file's Cache-Control: a content name outranks the policy, whose lifetime of 300 gives
 * "public, max-age=300".
 */
#include "server/http/cache_policy.h"

namespace update_server {

std::string cache_control(const CachePolicy& policy, bool content_named) {
  if (content_named)
    return std::string(immutable_cache_control);
  if (policy.mutable_lifetime.count() == 0)
    return "no-cache";
  return "public, max-age=" + std::to_string(policy.mutable_lifetime.count());
}

}  // namespace update_server
