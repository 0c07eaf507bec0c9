#include "server/catalog/folder_view.h"

#include <filesystem>
#include <system_error>

#include "base/sha1_text.h"
#include "server/rollout/rollout_file.h"

namespace update_server {
namespace {

/// Adds the file <os>/<below> of the folder as a companion, if it is one the folder serves.
void add_companion(const ReleaseFolder& folder, PlatformView& platform, std::string below,
                   std::string_view sha1) {
  const std::string relative_path = platform.os + "/" + below;
  const auto file = folder.open_file(relative_path);
  if (!file)
    return;
  const auto version = version_of(*file);
  if (!version)
    return;
  platform.companions.emplace(std::move(below), Release{relative_path, std::string(sha1),
                                                        version->size, version->modified});
}

/// The entries of <os>/<below>, none where it cannot be listed.
std::vector<FolderEntry> entries_of(const ReleaseFolder& folder, const PlatformView& platform,
                                    const std::string& below) {
  // A publish's files still being written come and go meanwhile.
  auto entries = list_folder(folder.root() + "/" + platform.os + "/" + below, GoneEntry::LeftOut);
  return entries ? std::move(*entries) : std::vector<FolderEntry>{};
}

/// What the platform's folder holds of its releases' copies, kept releases and patches.
void read_companions(const ReleaseFolder& folder, PlatformView& platform) {
  for (const FolderEntry& entry : entries_of(folder, platform, "")) {
    if (!entry.is_folder)
      continue;
    if (entry.name == "previous" || entry.name == "patches") {
      const bool previous = entry.name == "previous";
      for (const FolderEntry& file : entries_of(folder, platform, entry.name)) {
        if (previous ? shared::is_sha1_text(file.name) : file.name.ends_with(".zst"))
          add_companion(folder, platform, entry.name + "/" + file.name, previous ? file.name : "");
      }
    } else if (shared::is_sha1_text(entry.name)) {
      for (const FolderEntry& signature : entries_of(folder, platform, entry.name)) {
        if (signature.is_folder)
          add_companion(folder, platform, entry.name + "/" + signature.name + "/launcher",
                        entry.name);
      }
    }
  }
}

PlatformView read_platform(ReleaseCatalog& catalog, std::string os,
                           const std::atomic<bool>& stopping) {
  PlatformView platform;
  platform.os = std::move(os);
  // The publish command renames the signature into place before the release: read in that
  // order, the two are of one release unless both renames fall between the reads.
  platform.signature = catalog.read_release(platform.os, "launcher.minisig", stopping);
  platform.launcher = catalog.read_release(platform.os, "launcher", stopping);
  platform.bootstrap = catalog.read_release(platform.os, "bootstrap", stopping);
  platform.rollout = read_rollout_state(catalog.folder().root(), platform.os);
  read_companions(catalog.folder(), platform);
  return platform;
}

}  // namespace

bool is_platform_folder(const ReleaseFolder& folder, const FolderEntry& entry) {
  if (entry.name.starts_with('.'))
    return false;
  if (entry.is_folder)
    return true;
  // A link to a folder is a platform's folder too: checks find its files through it.
  std::error_code error;
  return std::filesystem::is_directory(folder.root() + "/" + entry.name, error);
}

const PlatformView* FolderView::platform(std::string_view os) const {
  for (const PlatformView& platform : platforms) {
    if (platform.os == os)
      return &platform;
  }
  return nullptr;
}

FolderView read_folder_view(ReleaseCatalog& catalog, std::shared_ptr<const ChangeCount> count,
                            const std::atomic<bool>& stopping) {
  FolderView view;
  view.change_count = count->now();
  view.count = std::move(count);
  const auto entries = list_folder(catalog.folder().root(), GoneEntry::LeftOut);
  if (!entries) {
    view.unreadable = entries.error();
    return view;
  }
  for (const FolderEntry& entry : *entries) {
    if (is_platform_folder(catalog.folder(), entry))
      view.platforms.push_back(read_platform(catalog, entry.name, stopping));
  }
  return view;
}

}  // namespace update_server
