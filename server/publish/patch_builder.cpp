#include "server/publish/patch_builder.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "shared/patch/zstd_patch.h"

namespace update_server {
namespace {

constexpr int patch_level = 19;

struct FreeEncoder {
  void operator()(ZSTD_CCtx* encoder) const { ZSTD_freeCCtx(encoder); }
};
using Encoder = std::unique_ptr<ZSTD_CCtx, FreeEncoder>;

std::expected<void, std::string> zstd_result(std::size_t result) {
  if (ZSTD_isError(result))
    return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(result));
  return {};
}

std::expected<Encoder, std::string> make_encoder(std::span<const std::byte> base,
                                                 std::uint64_t release_size) {
  Encoder encoder(ZSTD_createCCtx());
  if (!encoder)
    return std::unexpected("no memory for a zstd encoder");
  for (const std::size_t result : {
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel, patch_level),
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1),
           // Checked by the decoder, so that a damaged patch fails where it is applied.
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1),
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog,
                                  shared::patch_window_log(release_size)),
           ZSTD_CCtx_setPledgedSrcSize(encoder.get(), release_size),
           ZSTD_CCtx_refPrefix(encoder.get(), base.data(), base.size()),
       }) {
    if (auto ok = zstd_result(result); !ok)
      return std::unexpected(ok.error());
  }
  // Level 19 is slow; where the library has worker threads, a few of them share the work.
  const unsigned workers = std::min(4u, std::thread::hardware_concurrency());
  (void)ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_nbWorkers, static_cast<int>(workers));
  return encoder;
}

}  // namespace

std::expected<void, std::string> build_zstd_patch(std::span<const std::byte> base,
                                                  std::span<const std::byte> release,
                                                  const shared::sys::FileDescriptor& out) {
  auto encoder = make_encoder(base, release.size());
  if (!encoder)
    return std::unexpected(std::move(encoder.error()));
  const std::size_t piece_size = ZSTD_CStreamOutSize();
  const auto piece = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  ZSTD_inBuffer input{release.data(), release.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{piece.get(), piece_size, 0};
    const std::size_t left = ZSTD_compressStream2(encoder->get(), &output, &input, ZSTD_e_end);
    if (auto ok = zstd_result(left); !ok)
      return ok;
    if (auto written = shared::sys::write_all(out, std::span(piece.get(), output.pos)); !written)
      return std::unexpected("writing the patch: " + written.error().reason());
    if (left == 0)
      return {};
  }
}

std::expected<void, std::string> verify_zstd_patch(std::span<const std::byte> base,
                                                   std::span<const std::byte> release,
                                                   const shared::sys::FileDescriptor& patch) {
  if (::lseek(patch.get(), 0, SEEK_SET) != 0)
    return std::unexpected("reading the patch: " + shared::IoError::last_os_error().reason());
  std::size_t compared = 0;
  return shared::apply_zstd_patch(
      base, patch, release.size(),
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (std::memcmp(piece.data(), release.data() + compared, piece.size()) != 0)
          return std::unexpected("the patch gives other bytes than the release at byte " +
                                 std::to_string(compared));
        compared += piece.size();
        return {};
      });
}

}  // namespace update_server
