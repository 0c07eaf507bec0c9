#include "shared/patch/zstd_patch.h"

// For ZSTD_d_stableOutBuffer.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "base/mapped_read.h"
#include "shared/patch/output_relay.h"

namespace shared {
namespace {

// The window limits of the zstd format for 64-bit programs.
constexpr int min_window_log = 10;
constexpr int max_window_log = 31;
// How much is made between two times the base's pages are given back: the base's part of the
// memory stays about what the patch refers to over this many bytes.
constexpr std::size_t forget_every = 64 << 20;
// A small patch makes much from little (a few bytes can make a block of 128 KiB): the decoder is
// handed its input a slice at a time, the slice kept to what makes about this much.
constexpr std::size_t made_per_call = 8 << 20;

struct FreeDecoder {
  void operator()(ZSTD_DCtx* decoder) const { ZSTD_freeDCtx(decoder); }
};
using Decoder = std::unique_ptr<ZSTD_DCtx, FreeDecoder>;

std::expected<Decoder, std::string> make_decoder(std::span<const std::byte> base,
                                                 std::uint64_t len) {
  Decoder decoder(ZSTD_createDCtx());
  if (!decoder)
    return std::unexpected("no memory for a zstd decoder");
  // The base is referred to where it lies, not copied; the result is made in place in one
  // buffer (which then is the window), not in a window of the decoder's and copied out of it.
  for (const std::size_t result :
       {ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, patch_window_log(len)),
        ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1),
        ZSTD_DCtx_refPrefix(decoder.get(), base.data(), base.size())}) {
    if (ZSTD_isError(result))
      return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(result));
  }
  return decoder;
}

// Decodes what input holds into the result, handing on what is made; false once the frame is
// done. The result has a byte beyond len, so that a longer one is seen before it is handed on.
struct FrameDecoding {
  const PatchBase& base;
  ZSTD_DCtx* decoder;
  std::uint64_t len;
  OutputRelay& relay;
  ZSTD_outBuffer out;
  bool frame_done = false;
  std::size_t slice = 4096;

  std::expected<void, std::string> decode(ZSTD_inBuffer& input) {
    while (input.pos < input.size || !frame_done) {
      if (frame_done)
        return std::unexpected("the patch goes on after its frame");
      const std::size_t before = out.pos;
      std::size_t result = 0;
      ZSTD_inBuffer part{input.src, std::min(input.size, input.pos + slice), input.pos};
      // The decoder reads the base where it lies, which another program may cut short.
      auto step = [&] { result = ZSTD_decompressStream(decoder, &out, &part); };
      const bool read = read_mapping(base.bytes(), step);
      input.pos = part.pos;
      fit_slice(out.pos - before);
      if (!read)
        return std::unexpected("the base was cut short while the patch was applied");
      if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall || out.pos > len)
        return longer();
      if (ZSTD_isError(result))
        return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(result));
      frame_done = result == 0;
      if (out.pos > before) {
        if (auto handed = relay.made(out.pos); !handed)
          return handed;
      }
      if (out.pos / forget_every > before / forget_every)
        base.forget();
      // Input all taken and no more made: the decoder waits for more input.
      if (input.pos == input.size && out.pos == before)
        break;
    }
    return {};
  }

  void fit_slice(std::size_t made) {
    if (made > made_per_call)
      slice = std::max<std::size_t>(slice / 2, 64);
    else if (made < made_per_call / 8)
      slice = std::min<std::size_t>(slice * 2, 1 << 20);
  }

  std::expected<void, std::string> longer() const {
    return std::unexpected("the patched file is longer than the " + std::to_string(len) +
                           " bytes of the release");
  }
};

// A frame that says how much it makes must make the release's length, so that its window is
// not set up for more; one that does not say is held to the length as it goes.
std::expected<void, std::string> check_declared_size(std::span<const std::byte> start,
                                                     std::uint64_t len) {
  const unsigned long long size = ZSTD_getFrameContentSize(start.data(), start.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size == len)
    return {};
  return std::unexpected("the patch makes " + std::to_string(size) + " bytes, not the " +
                         std::to_string(len) + " of the release");
}

}  // namespace

int patch_window_log(std::uint64_t size) {
  return std::clamp(static_cast<int>(std::bit_width(size)) + 1, min_window_log, max_window_log);
}

std::expected<PatchedBytes, std::string> make_patched(const PatchBase& base,
                                                      const sys::FileDescriptor& patch,
                                                      std::uint64_t len,
                                                      std::span<const PatchOutput> outputs) {
  auto decoder = make_decoder(base.bytes(), len);
  if (!decoder)
    return std::unexpected(std::move(decoder.error()));
  const std::size_t input_size = ZSTD_DStreamInSize();
  const auto input_buffer = std::make_unique_for_overwrite<std::byte[]>(input_size);
  std::unique_ptr<std::byte[]> result(len < PTRDIFF_MAX ? new (std::nothrow) std::byte[len + 1]
                                                        : nullptr);
  if (!result)
    return std::unexpected("no memory for the patched file's " + std::to_string(len) + " bytes");
  auto relay = OutputRelay::start(std::span(result.get(), len), outputs);
  if (!relay)
    return std::unexpected(std::move(relay.error()));
  FrameDecoding decoding{base, decoder->get(), len, *relay, {result.get(), len + 1, 0}};
  bool started = false;
  for (;;) {
    IoResult<std::size_t> count = sys::read(patch, std::span(input_buffer.get(), input_size));
    if (!count) {
      if (count.error().kind() == ErrorKind::Interrupted)
        continue;
      return std::unexpected("reading the patch: " + count.error().describe());
    }
    if (*count == 0)
      break;
    if (!started) {
      started = true;
      if (auto declared = check_declared_size(std::span(input_buffer.get(), *count), len);
          !declared)
        return std::unexpected(std::move(declared.error()));
    }
    ZSTD_inBuffer input{input_buffer.get(), *count, 0};
    if (auto decoded = decoding.decode(input); !decoded)
      return std::unexpected(std::move(decoded.error()));
  }
  if (auto handed = std::move(*relay).finish(); !handed)
    return std::unexpected(std::move(handed.error()));
  if (!decoding.frame_done)
    return std::unexpected("the patch ends before its frame does");
  if (decoding.out.pos != len) {
    return std::unexpected("the patched file has " + std::to_string(decoding.out.pos) +
                           " bytes, not the " + std::to_string(len) + " of the release");
  }
  return PatchedBytes(std::move(result), static_cast<std::size_t>(len));
}

std::expected<void, std::string> apply_zstd_patch(const PatchBase& base,
                                                  const sys::FileDescriptor& patch,
                                                  std::uint64_t len, const PatchOutput& output) {
  auto patched = make_patched(base, patch, len, std::span(&output, 1));
  if (!patched)
    return std::unexpected(std::move(patched.error()));
  return {};
}

}  // namespace shared
