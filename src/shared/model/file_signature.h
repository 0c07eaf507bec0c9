#pragma once

#include <cstdint>
#include <string>

#include "base/io_error.h"
#include "base/system.h"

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

/// A signature in the making: the file is open and its size taken, so that its path and
/// size are known before its contents are read and hashed, which takes longest.
class PendingSignature {
 public:
  /// As `FileSignature::from_path` and `FileSignature::make`, up to the hash.
  [[nodiscard]] static IoResult<PendingSignature> open(const std::string& path);
  [[nodiscard]] static IoResult<PendingSignature> open(const std::string& path,
                                                       const std::string& display);

  /// The signature without its hash.
  const FileSignature& unhashed() const { return signature_; }
  /// The whole signature, once the file is read.
  [[nodiscard]] IoResult<FileSignature> finish() &&;

 private:
  PendingSignature(sys::FileDescriptor file, FileSignature signature)
      : file_(std::move(file)), signature_(std::move(signature)) {}

  sys::FileDescriptor file_;
  FileSignature signature_;
};

}  // namespace shared::model
