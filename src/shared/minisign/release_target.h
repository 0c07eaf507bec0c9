#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// What a signed release is for: the file it is published as and the platform it runs on.
struct ReleaseTarget {
  std::string file;  // "launcher", "bootstrap"
  std::string os;    // "linux", "macos"
};

/// Whether a trusted comment binds its signature to the target, so that a release signed for
/// another file or platform, however validly, is not taken for this one. The comment's fields
/// are separated by tabs: "timestamp:<seconds since 1970>" first, as minisign writes it, and
/// after it "file:<name>" and "os:<name>" once each, in any order, naming the target; other
/// fields (minisign's "hashed", a version) are allowed.
[[nodiscard]] std::expected<void, SignatureError> check_target(std::string_view trusted_comment,
                                                               const ReleaseTarget& target);

}  // namespace shared::minisign
