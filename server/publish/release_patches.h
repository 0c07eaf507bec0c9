#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "server/publish/new_release.h"
#include "server/publish/published_urls.h"

namespace update_server {

/// The patches to the new release from each kept previous release (the last few replaced),
/// built, checked by applying them and kept only where they are worth their request; each
/// step reported in a line.
[[nodiscard]] std::expected<void, std::string> build_patches(
    const std::string& root, const std::string& os, const NewRelease& release,
    const std::function<void(std::string_view)>& report, PublishedUrls& urls);

}  // namespace update_server
