#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update_server {

// The release folder's count of its changes, "<folder>/.change-count": a number of 8 bytes in
// the machine's byte order, which each command that changes the folder (publish, prune,
// rollout) raises as its last step, after all of its renames. A server maps the file and looks
// at the count at each check, which costs no system call; a check that finds it past the count
// at which the server last read the folder waits until the server has read it again. So a
// check that starts after such a command has ended is answered from what the command did.

/// The file's name in the release folder; hidden, as a name that begins with a dot is never
/// served.
inline constexpr std::string_view change_count_name = ".change-count";

/// Raises the folder's count by one, making the file first where there is none.
[[nodiscard]] std::expected<void, std::string> raise_change_count(const std::string& root);

/// One folder's count as a server sees it: the file mapped, read without a system call.
class ChangeCount {
 public:
  /// The count of the folder at root; nothing while it has none (or one still being made).
  [[nodiscard]] static std::expected<std::optional<ChangeCount>, std::string> map(
      const std::string& root);
  ChangeCount(ChangeCount&& other) noexcept;
  ChangeCount& operator=(ChangeCount&& other) noexcept;
  ChangeCount(const ChangeCount&) = delete;
  ChangeCount& operator=(const ChangeCount&) = delete;
  ~ChangeCount();

  /// The count now: every change a command made before it raised the count to this is in the
  /// folder for a system call made after this look.
  std::uint64_t now() const { return __atomic_load_n(value_, __ATOMIC_ACQUIRE); }
  /// Whether the folder at root still has this count: it may have been replaced, the folder
  /// swapped for another, say.
  bool is_in(const std::string& root) const;

 private:
  ChangeCount(const std::uint64_t* value, dev_t device, ino_t inode)
      : value_(value), device_(device), inode_(inode) {}

  const std::uint64_t* value_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace update_server
