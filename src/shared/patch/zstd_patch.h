#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/mapped_file.h"
#include "base/system.h"

namespace shared {

/// The base a patch refers to: bytes in memory, or a file mapped whole, whose pages the
/// decoding gives back to the system as it goes, so that a large base costs little more memory
/// than the part of it that the patch refers to at the moment.
class PatchBase {
 public:
  // Implicit, so that bytes in memory and a mapped file both pass where a base is asked for.
  PatchBase(std::span<const std::byte> bytes) : bytes_(bytes) {}
  PatchBase(const MappedFile& file) : bytes_(file.bytes()), file_(&file) {}

  std::span<const std::byte> bytes() const { return bytes_; }
  /// Gives back the pages of a mapped file; nothing for bytes in memory.
  void forget() const {
    if (file_ != nullptr)
      file_->forget();
  }

 private:
  std::span<const std::byte> bytes_;
  const MappedFile* file_ = nullptr;
};

/// The base-2 logarithm of the largest window that a patch to a file of size bytes may use:
/// room for a base of about the same size behind the file, so that every part of the base can
/// be referred to from anywhere in the file. Between 10 and 31, the limits of the format.
int patch_window_log(std::uint64_t size);

/// Takes the patched file's bytes in order; an error stops the patch.
using PatchOutput = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

/// Applies a patch, one zstd frame made with base as its prefix (`zstd --patch-from`), read
/// from patch to its end, and hands the result to output piece by piece. The result must be
/// exactly len bytes, and the frame may ask for no window beyond patch_window_log(len), so that
/// a hostile patch can make the decoder neither write nor allocate more than the release needs.
/// The error says why the patch was not applied.
[[nodiscard]] std::expected<void, std::string> apply_zstd_patch(const PatchBase& base,
                                                                const sys::FileDescriptor& patch,
                                                                std::uint64_t len,
                                                                const PatchOutput& output);

/// The patched file made whole in memory, as every output was given it.
class PatchedBytes {
 public:
  PatchedBytes(std::unique_ptr<std::byte[]> data, std::size_t size)
      : data_(std::move(data)), size_(size) {}

  std::span<const std::byte> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_;
};

/// Applies the patch as apply_zstd_patch does, handing the result to each of outputs on a thread
/// of its own as it is made, and keeps it.
[[nodiscard]] std::expected<PatchedBytes, std::string> make_patched(
    const PatchBase& base, const sys::FileDescriptor& patch, std::uint64_t len,
    std::span<const PatchOutput> outputs);

}  // namespace shared
