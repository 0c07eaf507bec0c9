#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/system.h"
#include "platform/file_times.h"
#include "server/catalog/helper_threads.h"
#include "server/folder/file_version.h"
#include "server/folder/release_folder.h"

namespace update_server {

/// Why the catalog has no answer about a file.
struct CatalogError {
  enum class Kind {
    Unreadable,  // the file or its folder cannot be read; the text says why
    /// A new version of the file is still being read aside: whatever needs it is to be asked
    /// again a little later, not answered now.
    BeingRead,
  };
  Kind kind = Kind::Unreadable;
  std::string text;
};

template <class T>
using CatalogResult = std::expected<T, CatalogError>;

/// A release file opened for sending, with what the catalog knows of its contents.
struct OpenedRelease {
  shared::sys::FileDescriptor file;
  Release release;
};

/// The release folder's files with their SHA-1 and size, each read once per version of the
/// file: a later look-up costs one stat while the version stays the same. Safe to use from
/// many threads.
class ReleaseCatalog {
 public:
  explicit ReleaseCatalog(const ReleaseFolder& folder);
  ~ReleaseCatalog();

  /// The release <os>/<name>, or nothing when the folder holds no such regular file.
  [[nodiscard]] CatalogResult<std::optional<Release>> find_release(std::string_view os,
                                                                   std::string_view name);

  /// A file that belongs to the release `owner` (its copy under its SHA-1, a patch to it, the
  /// base of one), looked up as find_release(os, name) does. Once found it is remembered with
  /// the owner and costs no look-up until the owner's version changes: the publish command
  /// puts these files in place before the release and removes them only after another one.
  /// A file not found is looked for again on the next call, unless missing says to remember
  /// that too: for a file that is only ever put in place before a new version of the owner.
  /// A companion whose name gives its SHA-1 (a release kept under it) is given as named_sha1:
  /// it is then not read, only its size and time looked up, so that no check waits for a hash
  /// the name already says.
  enum class Missing { LookAgain, Remember };
  [[nodiscard]] CatalogResult<std::optional<Release>> find_companion(
      const Release& owner, std::string_view os, std::string_view name,
      Missing missing = Missing::LookAgain,
      std::optional<std::string_view> named_sha1 = std::nullopt);

  /// As find_release, but a version not read yet is read on the calling thread, whatever the
  /// helpers: for a thread of its own, which may wait. stopping cuts a reading short.
  [[nodiscard]] CatalogResult<std::optional<Release>> read_release(
      std::string_view os, std::string_view name, const std::atomic<bool>& stopping);

  /// Opens the file at a relative path below the folder, described as the bytes it holds.
  [[nodiscard]] std::expected<OpenedRelease, Refusal> open_release(std::string_view relative_path);

  /// The SHA-1 that the last read of the file at a relative path found, without looking at the
  /// file again: it may have changed since. Nothing when it was never read.
  std::optional<std::string> last_read_sha1(std::string_view relative_path);

  /// Reads the launchers and bootstraps already in the folder, so that no check waits for it.
  void read_published_releases();

  /// From now on a version of a file that has not been read is read on a helper thread, never
  /// on the thread that looks it up: a look-up that meets one fails at once with BeingRead
  /// (Refusal::Reason::BeingRead from open_release); one after the helper is done finds the
  /// file read. A few files are read side by side, so that a large one holds up no other.
  void read_new_versions_aside();

  const ReleaseFolder& folder() const { return *folder_; }

 private:
  struct Entry {
    std::mutex reading;       // one thread reads a new version; the others wait for its result
    std::shared_mutex guard;  // over the rest
    std::optional<std::pair<FileVersion, Release>> known;
    // The companions found for the version in known, by their relative path; none: one
    // remembered as missing.
    std::map<std::string, std::optional<Release>, std::less<>> companions;
    // Read aside: a reading is on the helper's list, or the version it last failed on and why.
    bool queued = false;
    std::optional<std::pair<FileVersion, std::string>> failed;
  };

  Entry* existing_entry(std::string_view relative_path);
  Entry& entry(const std::string& relative_path);
  CatalogResult<std::optional<Release>> describe_named(const std::string& relative_path,
                                                       std::string_view sha1);
  CatalogResult<Release> describe(Entry& entry, const std::string& relative_path,
                                  const shared::sys::FileDescriptor& file);
  std::expected<Release, std::string> read_here(Entry& entry, const std::string& relative_path,
                                                const shared::sys::FileDescriptor& file,
                                                const std::atomic<bool>& stopping);
  CatalogResult<Release> read_aside(Entry& entry, const std::string& relative_path,
                                    const FileVersion& version);
  void read_on_helper(Entry& entry, const std::string& relative_path,
                      const std::atomic<bool>& stopping);

  const ReleaseFolder* folder_;
  // Shared by look-ups, so that a thread paused while it holds one delays no other.
  std::shared_mutex entries_guard_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
  // Last: it is stopped before the entries its jobs use go.
  std::unique_ptr<HelperThreads> helpers_;
};

}  // namespace update_server
