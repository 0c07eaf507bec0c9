#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/system.h"
#include "platform/file_times.h"

namespace update_server {

/// A file of the release folder as the update check offers it.
struct Release {
  std::string relative_path;  // below the folder, e.g. "linux/launcher"
  std::string sha1;           // 40 lowercase hex digits
  std::uint64_t len = 0;
  platform::FileTime modified;
};

/// Why a file of the folder is not served.
struct Refusal {
  enum class Reason {
    InvalidPath,
    NotFound,
    Outside,
    Unreadable,
    /// A new version of the file is still being read: it is to be asked for again shortly.
    BeingRead,
  };
  Reason reason;
  std::string text;  // one line
};

/// The folder whose files the server hands out. Nothing outside it is ever opened: paths with
/// empty, "." or ".." segments are refused, and symbolic links must resolve inside it. Names
/// that begin with a dot are never opened, nor what a link leads to through one.
class ReleaseFolder {
 public:
  /// The folder at path, which must be a directory.
  [[nodiscard]] static std::expected<ReleaseFolder, std::string> open(const std::string& path);

  /// Opens the regular file at a relative path ("linux/launcher") below the folder.
  [[nodiscard]] std::expected<shared::sys::FileDescriptor, Refusal> open_file(
      std::string_view relative_path) const;

  const std::string& root() const { return root_; }

 private:
  explicit ReleaseFolder(std::string root) : root_(std::move(root)) {}

  std::string root_;  // canonical, without a trailing slash
};

}  // namespace update_server
