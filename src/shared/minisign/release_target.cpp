#include "shared/minisign/release_target.h"

#include <optional>

#include "base/quoted.h"
#include "shared/minisign/signing_time.h"

namespace shared::minisign {
namespace {

/// The value of the one field that starts with key; an error when there is none, or more.
std::expected<std::string_view, SignatureError> only_field(std::string_view comment,
                                                           std::string_view key) {
  std::optional<std::string_view> found;
  // For "a\tos:linux" (10 characters) the fields span 0 to 1 and 2 to 10; start then becomes 11
  // and ends the loop. When no tab is left, find returns npos, which the minimum turns into the
  // end of the comment.
  for (std::size_t start = 0; start <= comment.size();) {
    const auto end = std::min(comment.find('\t', start), comment.size());
    const std::string_view field = comment.substr(start, end - start);
    if (field.starts_with(key)) {
      // The scan goes on after a match to catch a second one, as either value could otherwise be
      // taken for the field's.
      if (found)
        return std::unexpected(
            SignatureError::unbound_comment("has more than one " + std::string(key) + " field"));
      found = field.substr(key.size());
    }
    start = end + 1;
  }
  if (!found)
    return std::unexpected(
        SignatureError::unbound_comment("has no " + std::string(key) + " field"));
  return *found;
}

std::expected<void, SignatureError> check_field(std::string_view comment, std::string_view key,
                                                std::string_view expected) {
  const auto value = only_field(comment, key);
  if (!value)
    return std::unexpected(value.error());
  if (*value != expected) {
    // The value is the signer's text and may hold anything, escapes for a terminal included.
    std::string shown = quoted(*value);
    if (shown.substr(1, shown.size() - 2) == *value)
      shown = std::string(*value);
    return std::unexpected(SignatureError::unbound_comment(
        "names " + std::string(key) + shown + ", not " + std::string(key) + std::string(expected)));
  }
  return {};
}

}  // namespace

std::expected<void, SignatureError> check_target(std::string_view trusted_comment,
                                                 const ReleaseTarget& target) {
  // Without a time the release could not be told from an older one.
  if (!signing_time(trusted_comment))
    return std::unexpected(SignatureError::unbound_comment("does not start with a timestamp"));
  // Called for its count alone: it refuses a second timestamp anywhere in the comment, and the
  // value is not used.
  if (auto timestamps = only_field(trusted_comment, "timestamp:"); !timestamps)
    return std::unexpected(timestamps.error());
  if (auto file = check_field(trusted_comment, "file:", target.file); !file)
    return file;
  return check_field(trusted_comment, "os:", target.os);
}

}  // namespace shared::minisign
