#include "server/catalog/view_lookup.h"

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

std::optional<std::string_view> ViewLookup::last_read_sha1(std::string_view os,
                                                           std::string_view name) {
  const auto found = release(os, name);
  if (!found || !*found)
    return std::nullopt;
  return (*found)->sha1;
}

}  // namespace update_server
