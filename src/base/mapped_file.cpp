#include "base/mapped_file.h"

#include <sys/mman.h>

#include <cstdint>
#include <limits>

namespace shared {

IoResult<MappedFile> MappedFile::map(const sys::FileDescriptor& file) {
  const IoResult<std::uint64_t> size = sys::file_size(file);
  if (!size)
    return std::unexpected(size.error());
  // An empty file has no pages to map; its bytes are the empty span.
  if (*size == 0)
    return MappedFile(std::span<const std::byte>{});
  if (*size > std::numeric_limits<std::size_t>::max())
    return std::unexpected(IoError::from_kind(ErrorKind::InvalidInput));
  const auto length = static_cast<std::size_t>(*size);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (address == MAP_FAILED)
    return std::unexpected(IoError::last_os_error());
  return MappedFile(std::span(static_cast<const std::byte*>(address), length));
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    MappedFile released(std::move(*this));
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (!bytes_.empty())
    ::munmap(const_cast<std::byte*>(bytes_.data()), bytes_.size());
}

}  // namespace shared
