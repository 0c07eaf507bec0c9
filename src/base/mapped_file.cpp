#include "base/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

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

void MappedFile::forget(std::span<const std::byte> part) const {
  if (part.empty())
    return;
  // Whole pages: those at the edges are read again when needed, as any other.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(part.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(part.data() + part.size());
  // The mapping is private and never written, so its pages hold nothing but the file's.
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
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
