// A patch and its base as the patch applier takes them. The input is the release's length
// and the base's length (4 bytes each, little-endian), the base, then the patch. A patch that
// is applied makes exactly the release's length, the bytes that zstd's one-shot decoder makes
// of it, and hands each output all of them in order; a well-made one within the window limit
// is applied.
#define ZSTD_STATIC_LINKING_ONLY
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/system.h"
#include "fuzz_check.h"
#include "shared/patch/zstd_patch.h"

namespace {

// The most a release may be here, so that a run does not spend its memory on one input.
constexpr std::uint32_t release_limit = 1 << 20;

std::uint32_t little_endian(const std::uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

shared::sys::FileDescriptor patch_file(std::span<const std::byte> patch) {
  shared::sys::FileDescriptor file(::memfd_create("patch", 0));
  FUZZ_CHECK(file.get() >= 0);
  FUZZ_CHECK(shared::sys::write_all(file, patch).has_value());
  FUZZ_CHECK(::lseek(file.get(), 0, SEEK_SET) == 0);
  return file;
}

// zstd's own reading of the patch: one frame, with the base as prefix, making len bytes
// within the window the applier allows; nothing when it is not that.
std::optional<std::vector<std::byte>> reference(std::span<const std::byte> base,
                                                std::span<const std::byte> patch,
                                                std::uint64_t len) {
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 ||
      header.frameType != ZSTD_frame ||
      header.windowSize > (std::uint64_t{1} << shared::patch_window_log(len)) ||
      ZSTD_findFrameCompressedSize(patch.data(), patch.size()) != patch.size())
    return std::nullopt;
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, shared::patch_window_log(len));
  ZSTD_DCtx_refPrefix(decoder, base.data(), base.size());
  std::vector<std::byte> made(len + 1);
  const std::size_t size =
      ZSTD_decompressDCtx(decoder, made.data(), made.size(), patch.data(), patch.size());
  ZSTD_freeDCtx(decoder);
  if (ZSTD_isError(size) || size != len)
    return std::nullopt;
  made.resize(size);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8)
    return 0;
  const std::uint32_t len = little_endian(data);
  const std::uint32_t base_size = little_endian(data + 4);
  if (len > release_limit || base_size > size - 8)
    return 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto base = bytes.subspan(8, base_size);
  const auto patch = bytes.subspan(8 + base_size);

  std::vector<std::byte> handed;
  const shared::PatchOutput output = [&](std::span<const std::byte> piece) {
    handed.insert(handed.end(), piece.begin(), piece.end());
    return std::expected<void, std::string>();
  };
  const auto made = shared::make_patched(base, patch_file(patch), len, std::span(&output, 1));
  const auto expected = reference(base, patch, len);
  if (!made) {
    FUZZ_CHECK(!made.error().empty());
    FUZZ_CHECK(!expected);
    return 0;
  }
  FUZZ_CHECK(made->bytes().size() == len);
  FUZZ_CHECK(expected && std::ranges::equal(*expected, made->bytes()));
  FUZZ_CHECK(std::ranges::equal(handed, made->bytes()));
  return 0;
}
