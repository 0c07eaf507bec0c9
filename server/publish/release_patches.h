#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "server/publish/new_release.h"
#include "server/publish/patch_progress.h"
#include "server/publish/published_urls.h"

namespace update_server {

/// The largest patch kept for a release of release_size bytes: under 60 % of it, a patch saves
/// enough of the full file to be worth its request. A patch is written one at a time and
/// stopped once it grows beyond this, so it is also the most disk space that the patch being
/// written takes beside those kept (each of them no larger).
[[nodiscard]] std::uint64_t most_patch_size(std::uint64_t release_size);

/// The patches to the new release from each kept previous release (the last few replaced),
/// built, checked by applying them and kept only where they are worth their request; each
/// step reported in a line, the work on each patch told to progress as it goes.
[[nodiscard]] std::expected<void, std::string> build_patches(
    const std::string& root, const std::string& os, const NewRelease& release,
    const std::function<void(std::string_view)>& report, const PatchProgressReport& progress,
    PublishedUrls& urls);

}  // namespace update_server
