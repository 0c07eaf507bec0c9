#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/mapped_file.h"
#include "base/system.h"

namespace update_server {

/// Told how many bytes of the release the work on a patch has gone through.
using PatchSteps = std::function<void(std::uint64_t done)>;

/// A zstd patch from base to release as the bootstrap applies it: one frame with base as its
/// prefix (the form `zstd --patch-from` reads), made with long-distance matching at the level
/// chosen by measurement (README, "The patch parameters"), its window no larger than the
/// bootstrap allows for the release's size. Written to out from its current position, and
/// stopped before it would grow beyond most bytes: its size, or none when it was stopped. The
/// pages of both files that it has gone through are given back to the system as it goes. The
/// error says what failed.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> build_zstd_patch(
    const shared::MappedFile& base, const shared::MappedFile& release,
    const shared::sys::FileDescriptor& out, std::uint64_t most, const PatchSteps& steps);

/// The same patch, checked by applying it as it is made, on threads of their own beside the
/// encoder, so that the check costs hardly any time; steps tells how far the making has got,
/// and the whole release once the check has passed. A patch that does not give the release
/// exactly is an error.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> build_checked_zstd_patch(
    const shared::MappedFile& base, const shared::MappedFile& release,
    const shared::sys::FileDescriptor& out, std::uint64_t most, const PatchSteps& steps);

/// Whether the patch read from patch, to its end, turns base into release exactly. The pages
/// of both files that it has gone through are given back to the system as it goes.
[[nodiscard]] std::expected<void, std::string> verify_zstd_patch(
    const shared::MappedFile& base, const shared::MappedFile& release,
    const shared::sys::FileDescriptor& patch, const PatchSteps& steps);

}  // namespace update_server
