/*
 * Makes a FileSignature in two steps: PendingSignature::open opens the file, takes its size and
 * fixes its path text, and finish reads the contents for the SHA-1. FileSignature::make runs both
 * at once, and the overloads without a display text derive it from the path. A failure at any step
 * is returned as its IoError.
 */
#include "shared/model/file_signature.h"

#include <algorithm>

#include "base/quoted.h"
#include "base/sha1.h"

namespace shared::model {

IoResult<FileSignature> FileSignature::from_path(const std::string& path) {
  return make(path, lossy_utf8(path));
}

IoResult<FileSignature> FileSignature::make(const std::string& path, const std::string& display) {
  auto pending = PendingSignature::open(path, display);
  if (!pending)
    return std::unexpected(pending.error());
  return std::move(*pending).finish();
}

IoResult<PendingSignature> PendingSignature::open(const std::string& path) {
  return open(path, lossy_utf8(path));
}

IoResult<PendingSignature> PendingSignature::open(const std::string& path,
                                                  const std::string& display) {
  auto file = sys::open_read(path);
  if (!file)
    return std::unexpected(file.error());
  // The size comes from the open file before its contents are read.
  auto len = sys::file_size(*file);
  if (!len)
    return std::unexpected(len.error());
  // The hash stays empty until finish fills it in.
  FileSignature signature{display, {}, *len};
  // Only the text is changed; the file was already opened by its unaltered path.
  std::ranges::replace(signature.path, '\\', '/');
  return PendingSignature(std::move(*file), std::move(signature));
}

IoResult<FileSignature> PendingSignature::finish() && {
  auto hash = sha1(file_);
  if (!hash)
    return std::unexpected(hash.error());
  signature_.hash = std::move(*hash);
  return std::move(signature_);
}

}  // namespace shared::model
