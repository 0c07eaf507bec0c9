#pragma once

#include <cstdint>
#include <string>

#include "shared/io_error.h"

namespace shared::model {

/// One installed file: its path as text, the SHA-1 of its contents and its size.
struct FileSignature {
  std::string path;  // display form, backslashes written as forward slashes
  std::string hash;  // 40 lowercase hex digits
  std::uint64_t len = 0;

  /// The signature of the file at path, its text form the path's display form.
  [[nodiscard]] static IoResult<FileSignature> from_path(const std::string& path);
  /// The signature of the file at path, its `path` made from display.
  [[nodiscard]] static IoResult<FileSignature> make(const std::string& path,
                                                    const std::string& display);

  bool operator==(const FileSignature&) const = default;
};

}  // namespace shared::model
