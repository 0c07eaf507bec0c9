#include "shared/model/file_signature.h"

#include <algorithm>

#include "shared/quoted.h"
#include "shared/sha1.h"
#include "shared/system.h"

namespace shared::model {

IoResult<FileSignature> FileSignature::from_path(const std::string& path) {
  return make(path, lossy_utf8(path));
}

IoResult<FileSignature> FileSignature::make(const std::string& path, const std::string& display) {
  auto file = sys::open_read(path);
  if (!file)
    return std::unexpected(file.error());
  // The size comes from the open file before its contents are read.
  auto len = sys::file_size(*file);
  if (!len)
    return std::unexpected(len.error());
  auto hash = sha1(*file);
  if (!hash)
    return std::unexpected(hash.error());

  FileSignature signature{display, std::move(*hash), *len};
  std::ranges::replace(signature.path, '\\', '/');
  return signature;
}

}  // namespace shared::model
