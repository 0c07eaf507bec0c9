#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "base/io_error.h"
#include "base/system.h"

namespace shared {

/// A whole file mapped read-only into memory: its pages are read from the file as they are
/// touched and can be dropped again by the system, so that a large file costs no heap.
class MappedFile {
 public:
  /// Maps the file open at file as it is now, all of its bytes.
  [[nodiscard]] static IoResult<MappedFile> map(const sys::FileDescriptor& file);

  MappedFile(MappedFile&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return bytes_; }

  /// Lets the system take back the pages of part, a part of bytes(), that are in memory now:
  /// they cost the process nothing until they are touched again, when they are read from the
  /// file again (from the page cache, where it still holds them). Only a hint; nothing fails.
  void forget(std::span<const std::byte> part) const;
  /// The same for all of the bytes.
  void forget() const { forget(bytes_); }

 private:
  explicit MappedFile(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::span<const std::byte> bytes_;
};

}  // namespace shared
