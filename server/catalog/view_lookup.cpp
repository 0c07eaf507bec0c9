#include "server/catalog/view_lookup.h"

#include <algorithm>
#include <array>

namespace update_server {
namespace {

/// The view's file of that name in the platform's folder itself; null for another name.
const CatalogResult<std::optional<Release>>* file_in_place(const PlatformView& platform,
                                                           std::string_view name) {
  if (name == "launcher")
    return &platform.launcher;
  if (name == "launcher.minisig")
    return &platform.signature;
  if (name == "bootstrap")
    return &platform.bootstrap;
  return nullptr;
}

/// Whether a release of that SHA-1 is kept as the base of patches: "previous/<sha1>".
bool is_kept(const std::map<std::string, Release, std::less<>>& companions, std::string_view sha1) {
  constexpr std::string_view folder = "previous/";
  std::array<char, 64> name{};
  if (folder.size() + sha1.size() > name.size())
    return false;
  std::ranges::copy(folder, name.begin());
  std::ranges::copy(sha1, name.begin() + static_cast<std::ptrdiff_t>(folder.size()));
  return companions.contains(std::string_view(name.data(), folder.size() + sha1.size()));
}

CatalogResult<const Release*> pointer_to(const CatalogResult<std::optional<Release>>& found) {
  if (!found)
    return std::unexpected(found.error());
  return *found ? &**found : nullptr;
}

}  // namespace

CatalogResult<const Release*> ViewLookup::release(std::string_view os, std::string_view name) {
  if (view_.unreadable)
    return std::unexpected(CatalogError{CatalogError::Kind::Unreadable, *view_.unreadable});
  const PlatformView* platform = view_.platform(os);
  const auto* in_place = platform ? file_in_place(*platform, name) : nullptr;
  return in_place ? pointer_to(*in_place) : nullptr;
}

CatalogResult<const Release*> ViewLookup::companion(const Release&, std::string_view os,
                                                    std::string_view name, Companion) {
  const PlatformView* platform = view_.platform(os);
  if (!platform)
    return nullptr;
  if (const auto* in_place = file_in_place(*platform, name))
    return pointer_to(*in_place);
  const auto found = platform->companions.find(name);
  return found == platform->companions.end() ? nullptr : &found->second;
}

std::expected<const RolloutState*, std::string> ViewLookup::rollout(std::string_view os) {
  const PlatformView* platform = view_.platform(os);
  if (!platform)
    return nullptr;
  if (!platform->rollout)
    return std::unexpected(platform->rollout.error());
  return *platform->rollout ? &**platform->rollout : nullptr;
}

bool ViewLookup::holds_launcher(std::string_view os, std::string_view sha1) {
  const PlatformView* platform = view_.platform(os);
  if (!platform)
    return false;
  if (platform->launcher && *platform->launcher && (*platform->launcher)->sha1 == sha1)
    return true;
  if (platform->rollout && *platform->rollout && names_release(**platform->rollout, sha1))
    return true;
  return is_kept(platform->companions, sha1);
}

std::optional<std::string_view> ViewLookup::last_read_sha1(std::string_view os,
                                                           std::string_view name) {
  const auto found = release(os, name);
  if (!found || !*found)
    return std::nullopt;
  return (*found)->sha1;
}

}  // namespace update_server
