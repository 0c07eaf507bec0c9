#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/system.h"

namespace platform {

/// Why the system's notifications cannot follow the changes to the folder at path: it lies on
/// a file system that other machines change too (NFS, SMB, a FUSE mount...), and what they
/// change there no notification of this machine's reports. Nothing for a local folder.
std::optional<std::string> unwatched_because(const std::string& path);

/// What one wait for changes saw.
struct FolderChanges {
  /// Something that is watched changed, or the system dropped notifications, which may have
  /// been of a change.
  bool changed = false;
  bool woken = false;  // wake() was called
};

/// Follows the changes to a few folders, for one thread that waits for them: a folder's entries
/// added, removed or renamed, one of its files written (once its writer closes it) or changed
/// in its attributes, and the folder itself moved or removed. What lies further down, in its
/// subfolders, is not followed. A change made before watch() returns is not reported, so a
/// watcher reads what it follows only after watching it.
class FolderWatcher {
 public:
  [[nodiscard]] static shared::IoResult<FolderWatcher> create();
  FolderWatcher(FolderWatcher&&) noexcept;
  FolderWatcher& operator=(FolderWatcher&&) noexcept;
  ~FolderWatcher();

  /// Follows the folder at path, a link there not followed.
  [[nodiscard]] shared::IoResult<void> watch(const std::string& path);
  /// Follows none of the folders any more, as before watching them anew.
  void forget_all();
  /// Waits up to timeout for a change or a wake, then takes in every notification there is.
  [[nodiscard]] shared::IoResult<FolderChanges> wait(std::chrono::milliseconds timeout);
  /// Ends the wait under way, or else the next one, at once. Safe from any thread.
  void wake();

 private:
  struct Watched;
  FolderWatcher(shared::sys::FileDescriptor queue, shared::sys::FileDescriptor wake);

  shared::sys::FileDescriptor queue_;
  shared::sys::FileDescriptor wake_;  // Linux: an eventfd; macOS: unused (a user event)
  std::vector<Watched> watched_;
};

}  // namespace platform
