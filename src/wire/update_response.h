#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json_scanner.h"

namespace shared {

/// A patch that turns the installed file, the base, into the release: a zstd frame with the
/// base as its prefix.
struct UpdatePatch {
  std::string url;
  std::uint64_t len = 0;  // of the patch
  std::string from;       // the base's SHA-1, 40 lowercase hex digits
  std::string sha1;       // the release's SHA-1, likewise

  bool operator==(const UpdatePatch&) const = default;
};

/// The update server's answer: an empty url means no update is offered.
struct UpdateResponse {
  std::string url;
  std::uint64_t len = 0;
  /// The answer's `patch` member, when it offers one that this program can apply.
  std::optional<UpdatePatch> patch = std::nullopt;
  /// Why a `patch` member was passed over; empty when there was none or it was taken. A
  /// patch member never fails the decoding: the full release stays the answer.
  std::string unusable_patch = {};

  bool operator==(const UpdateResponse&) const = default;
};

/// Decodes a complete response body under the strict JSON grammar; the first error alone.
[[nodiscard]] std::expected<UpdateResponse, DecodeError> decode_update_response(
    std::string_view body);

}  // namespace shared
