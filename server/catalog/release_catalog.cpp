#include "server/catalog/release_catalog.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/quoted.h"
#include "base/sha1.h"
#include "server/folder/folder_listing.h"

namespace update_server {
namespace {

// A file that is still being written shows a new version on every look; after this many
// reads it is refused until it settles.
constexpr int reads_before_giving_up = 3;

// Files read side by side: each is read once per version, and the folder holds a few.
constexpr std::size_t helper_threads = 4;

/// The SHA-1 of the whole file, read at offsets: ends early, with an error, when told to stop.
std::expected<std::string, std::string> sha1_of(const shared::sys::FileDescriptor& file,
                                                const std::atomic<bool>& stopping) {
  shared::Sha1Digest digest;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(shared::sha1_read_size);
  for (std::uint64_t offset = 0;;) {
    if (stopping)
      return std::unexpected("the server is stopping");
    const auto count =
        shared::sys::read_all_at(file, std::span(buffer.get(), shared::sha1_read_size), offset);
    if (!count)
      return std::unexpected(count.error().reason());
    digest.update(std::span(buffer.get(), *count));
    if (*count != shared::sha1_read_size)
      return std::move(digest).finish();
    offset += *count;
  }
}

CatalogError unreadable(std::string text) {
  return {CatalogError::Kind::Unreadable, std::move(text)};
}

}  // namespace

ReleaseCatalog::ReleaseCatalog(const ReleaseFolder& folder) : folder_(&folder) {}

ReleaseCatalog::~ReleaseCatalog() = default;

void ReleaseCatalog::read_new_versions_aside() {
  helpers_ = std::make_unique<HelperThreads>(helper_threads);
}

CatalogResult<std::optional<Release>> ReleaseCatalog::find_release(std::string_view os,
                                                                   std::string_view name) {
  const std::string relative_path = std::string(os) + "/" + std::string(name);
  // The usual case: a file already read, unchanged since. Only the version is compared, as
  // the file was checked to lie inside the folder when that version was read.
  struct stat status {};
  const int found = ::stat((folder_->root() + "/" + relative_path).c_str(), &status);
  // Nothing there: no need to resolve the path to know it holds no release.
  if (found != 0 && (errno == ENOENT || errno == ENOTDIR))
    return std::nullopt;
  if (found == 0) {
    const std::shared_lock lock(entries_guard_);
    if (const auto found = entries_.find(relative_path); found != entries_.end()) {
      const std::shared_lock entry_lock(found->second->guard);
      const auto& known = found->second->known;
      if (known && known->first == version_of(status))
        return known->second;
    }
  }
  auto opened = open_release(relative_path);
  if (!opened) {
    switch (opened.error().reason) {
      case Refusal::Reason::NotFound:
        return std::nullopt;
      case Refusal::Reason::BeingRead:
        return std::unexpected(CatalogError{CatalogError::Kind::BeingRead, opened.error().text});
      default:
        return std::unexpected(unreadable(opened.error().text));
    }
  }
  return std::move(opened->release);
}

CatalogResult<std::optional<Release>> ReleaseCatalog::find_companion(
    const Release& owner, std::string_view os, std::string_view name, Missing missing,
    std::optional<std::string_view> named_sha1) {
  const std::string relative_path = std::string(os) + "/" + std::string(name);
  Entry* owner_entry = existing_entry(owner.relative_path);
  // Companions are named after the owner's SHA-1, so one stays valid for every version of the
  // owner with that content.
  const auto is_owner = [&] {
    return owner_entry->known && owner_entry->known->second.sha1 == owner.sha1;
  };
  if (owner_entry) {
    const std::shared_lock lock(owner_entry->guard);
    if (is_owner()) {
      if (const auto found = owner_entry->companions.find(relative_path);
          found != owner_entry->companions.end())
        return found->second;
    }
  }
  auto companion = named_sha1 ? describe_named(relative_path, *named_sha1) : find_release(os, name);
  if (owner_entry && companion && (*companion || missing == Missing::Remember)) {
    const std::lock_guard lock(owner_entry->guard);
    if (is_owner())
      owner_entry->companions.insert_or_assign(relative_path, *companion);
  }
  return companion;
}

CatalogResult<std::optional<Release>> ReleaseCatalog::read_release(
    std::string_view os, std::string_view name, const std::atomic<bool>& stopping) {
  const std::string relative_path = std::string(os) + "/" + std::string(name);
  auto file = folder_->open_file(relative_path);
  if (!file) {
    if (file.error().reason == Refusal::Reason::NotFound)
      return std::nullopt;
    return std::unexpected(unreadable(file.error().text));
  }
  auto read = read_here(entry(relative_path), relative_path, *file, stopping);
  if (!read)
    return std::unexpected(unreadable(std::move(read.error())));
  return std::move(*read);
}

std::expected<OpenedRelease, Refusal> ReleaseCatalog::open_release(std::string_view relative_path) {
  auto file = folder_->open_file(relative_path);
  if (!file)
    return std::unexpected(file.error());
  const std::string path(relative_path);
  auto release = describe(entry(path), path, *file);
  if (!release) {
    const bool being_read = release.error().kind == CatalogError::Kind::BeingRead;
    return std::unexpected(
        Refusal{being_read ? Refusal::Reason::BeingRead : Refusal::Reason::Unreadable,
                std::move(release.error().text)});
  }
  return OpenedRelease{std::move(*file), std::move(*release)};
}

std::optional<std::string> ReleaseCatalog::last_read_sha1(std::string_view relative_path) {
  Entry* const found = existing_entry(relative_path);
  if (!found)
    return std::nullopt;
  const std::shared_lock lock(found->guard);
  if (!found->known)
    return std::nullopt;
  return found->known->second.sha1;
}

void ReleaseCatalog::read_published_releases() {
  // A folder or file that cannot be read now is reported by the checks that ask for it.
  const auto platforms = list_folder(folder_->root());
  if (!platforms)
    return;
  for (const FolderEntry& platform : *platforms) {
    (void)find_release(platform.name, "launcher");
    (void)find_release(platform.name, "launcher.minisig");
    (void)find_release(platform.name, "bootstrap");
  }
}

ReleaseCatalog::Entry* ReleaseCatalog::existing_entry(std::string_view relative_path) {
  const std::shared_lock lock(entries_guard_);
  const auto found = entries_.find(relative_path);
  return found == entries_.end() ? nullptr : found->second.get();
}

ReleaseCatalog::Entry& ReleaseCatalog::entry(const std::string& relative_path) {
  const std::lock_guard lock(entries_guard_);
  auto& slot = entries_[relative_path];
  if (!slot)
    slot = std::make_unique<Entry>();
  return *slot;
}

CatalogResult<std::optional<Release>> ReleaseCatalog::describe_named(
    const std::string& relative_path, std::string_view sha1) {
  // Nothing there, the usual case for a release not published by the publish command: no
  // need to resolve the path to know it holds no release.
  struct stat status {};
  if (::stat((folder_->root() + "/" + relative_path).c_str(), &status) != 0 &&
      (errno == ENOENT || errno == ENOTDIR))
    return std::nullopt;
  auto file = folder_->open_file(relative_path);
  if (!file) {
    if (file.error().reason == Refusal::Reason::NotFound)
      return std::nullopt;
    return std::unexpected(unreadable(file.error().text));
  }
  const auto version = version_of(*file);
  if (!version)
    return std::unexpected(
        unreadable("status of " + relative_path + ": " + version.error().reason()));
  return Release{relative_path, std::string(sha1), version->size, version->modified};
}

CatalogResult<Release> ReleaseCatalog::describe(Entry& entry, const std::string& relative_path,
                                                const shared::sys::FileDescriptor& file) {
  if (!helpers_) {
    static const std::atomic<bool> never = false;
    auto read = read_here(entry, relative_path, file, never);
    if (!read)
      return std::unexpected(unreadable(std::move(read.error())));
    return std::move(*read);
  }
  const auto version = version_of(file);
  if (!version)
    return std::unexpected(
        unreadable("status of " + relative_path + ": " + version.error().reason()));
  {
    const std::shared_lock lock(entry.guard);
    if (entry.known && entry.known->first == *version)
      return entry.known->second;
  }
  return read_aside(entry, relative_path, *version);
}

CatalogResult<Release> ReleaseCatalog::read_aside(Entry& entry, const std::string& relative_path,
                                                  const FileVersion& version) {
  const std::lock_guard lock(entry.guard);
  if (entry.known && entry.known->first == version)
    return entry.known->second;
  if (entry.failed && entry.failed->first == version)
    return std::unexpected(unreadable(entry.failed->second));
  if (!entry.queued) {
    entry.queued = true;
    helpers_->post([this, &entry, relative_path](const std::atomic<bool>& stopping) {
      read_on_helper(entry, relative_path, stopping);
    });
  }
  return std::unexpected(CatalogError{CatalogError::Kind::BeingRead,
                                      shared::quoted(relative_path) + " is still being read"});
}

void ReleaseCatalog::read_on_helper(Entry& entry, const std::string& relative_path,
                                    const std::atomic<bool>& stopping) {
  // Opened anew: whichever version is there now is the one the next look-up meets.
  std::optional<std::pair<FileVersion, std::string>> failed;
  if (auto file = folder_->open_file(relative_path)) {
    if (auto read = read_here(entry, relative_path, *file, stopping); !read) {
      if (const auto version = version_of(*file))
        failed.emplace(*version, std::move(read.error()));
    }
  }
  const std::lock_guard lock(entry.guard);
  entry.queued = false;
  entry.failed = std::move(failed);
}

std::expected<Release, std::string> ReleaseCatalog::read_here(
    Entry& entry, const std::string& relative_path, const shared::sys::FileDescriptor& file,
    const std::atomic<bool>& stopping) {
  const auto known_as = [&entry](const FileVersion& version) -> std::optional<Release> {
    const std::shared_lock lock(entry.guard);
    if (entry.known && entry.known->first == version)
      return entry.known->second;
    return std::nullopt;
  };
  for (int read = 0; read < reads_before_giving_up; ++read) {
    const auto before = version_of(file);
    if (!before)
      return std::unexpected("status of " + relative_path + ": " + before.error().reason());
    if (auto release = known_as(*before))
      return *release;
    const std::lock_guard reading(entry.reading);
    // Another thread may have read this version while this one waited.
    if (auto release = known_as(*before))
      return *release;
    auto sha1 = sha1_of(file, stopping);
    if (!sha1)
      return std::unexpected("reading " + relative_path + ": " + sha1.error());
    const auto after = version_of(file);
    if (!after)
      return std::unexpected("status of " + relative_path + ": " + after.error().reason());
    // Written to while it was read: the hash may be of no version the file ever had.
    if (*after != *before)
      continue;
    Release release{relative_path, std::move(*sha1), before->size, before->modified};
    const std::lock_guard lock(entry.guard);
    entry.known.emplace(*before, release);
    entry.companions.clear();
    return release;
  }
  return std::unexpected(shared::quoted(relative_path) +
                         " keeps changing; publish a release by renaming a complete file into "
                         "the folder");
}

}  // namespace update_server
