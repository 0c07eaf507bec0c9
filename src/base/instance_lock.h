#pragma once

#include <string>

#include "base/io_error.h"
#include "base/system.h"

namespace shared {

/// An exclusive advisory lock (flock) on a lock file, held while this object lives. Lock
/// files are never written or removed; only their lock counts.
class InstanceLock {
 public:
  /// Opens the lock file, read-only when it exists, else created (0666 less the umask), and
  /// tries the lock without waiting. Fails only when the file cannot be opened, and when a
  /// symbolic link is at the path.
  [[nodiscard]] static IoResult<InstanceLock> take(const std::string& path);

  /// False only when another open file holds the lock; a lock call that failed for any other
  /// reason still counts as single.
  bool single() const { return single_; }

 private:
  InstanceLock(sys::FileDescriptor file, bool single) : file_(std::move(file)), single_(single) {}

  sys::FileDescriptor file_;
  bool single_;
};

}  // namespace shared
