#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "base/system.h"

namespace update_server {

/// A zstd patch from base to release as the bootstrap applies it: one frame with base as its
/// prefix (the form `zstd --patch-from` reads), compressed at level 19 with long-distance
/// matching, its window no larger than the bootstrap allows for the release's size.
/// Written to out from its current position; the error says what failed.
[[nodiscard]] std::expected<void, std::string> build_zstd_patch(
    std::span<const std::byte> base, std::span<const std::byte> release,
    const shared::sys::FileDescriptor& out);

/// Whether the patch read from patch, from its start, turns base into release exactly.
[[nodiscard]] std::expected<void, std::string> verify_zstd_patch(
    std::span<const std::byte> base, std::span<const std::byte> release,
    const shared::sys::FileDescriptor& patch);

}  // namespace update_server
