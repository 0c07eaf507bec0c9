#include "server/publish/patch_builder.h"

#include <unistd.h>

// For ZSTD_c_stableInBuffer.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "shared/patch/zstd_patch.h"

namespace update_server {
namespace {

// Measured on launchers of 16 MiB to 1 GiB of real executables with small, scattered and large
// changes (README, "The patch parameters"). With long-distance matching, which finds what the
// base and the release share across the whole window, level 3 makes patches within a tenth of
// the smallest of levels 3, 9 and 19 for small changes, at about 400 MiB/s; level 19 makes them
// up to a third smaller where much has changed, but at 4 to 5 MiB/s: seconds up to 16 MiB,
// minutes beyond. One thread: with workers the library copies the release into a buffer of the
// window's size (up to 2 GiB more memory), and at level 19 its patches grow, up to 4 times.
constexpr std::uint64_t slow_level_up_to = 16 << 20;

int patch_level(std::uint64_t release_size) {
  return release_size <= slow_level_up_to ? 19 : 3;
}

// The release is handed to the encoder a step at a time, so that its progress can be told and
// the pages it has gone through given back: a thirty-second of it, between 1 and 32 MiB.
std::size_t step_size(std::size_t release_size) {
  return std::clamp<std::size_t>(release_size / 32, 1 << 20, 32 << 20);
}

using Built = std::expected<std::optional<std::uint64_t>, std::string>;
using Piece = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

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
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_compressionLevel,
                                  patch_level(release_size)),
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_enableLongDistanceMatching, 1),
           // Checked by the decoder, so that a damaged patch fails where it is applied.
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1),
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_windowLog,
                                  shared::patch_window_log(release_size)),
           // The release is referred to where it lies, in its mapping, not copied.
           ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_stableInBuffer, 1),
           ZSTD_CCtx_setPledgedSrcSize(encoder.get(), release_size),
           ZSTD_CCtx_refPrefix(encoder.get(), base.data(), base.size()),
       }) {
    if (auto ok = zstd_result(result); !ok)
      return std::unexpected(ok.error());
  }
  return encoder;
}

// The encoding, each piece of the patch handed to take: its size, or none once it would grow
// beyond most. The base was read whole as the encoder took it in, the release is read as it
// goes: after each step their pages go back, and only what the encoder refers to again comes
// back in (from the page cache, mostly).
Built encode(const shared::MappedFile& base, const shared::MappedFile& release, std::uint64_t most,
             const Piece& take, const PatchSteps& steps) {
  const std::span<const std::byte> bytes = release.bytes();
  auto encoder = make_encoder(base.bytes(), bytes.size());
  if (!encoder)
    return std::unexpected(std::move(encoder.error()));
  const std::size_t piece_size = ZSTD_CStreamOutSize();
  const auto piece = std::make_unique_for_overwrite<std::byte[]>(piece_size);
  // The input grows a step at a time; the encoder reads it where it lies.
  ZSTD_inBuffer input{bytes.data(), 0, 0};
  const std::size_t step = step_size(bytes.size());
  std::uint64_t written = 0;
  for (;;) {
    if (input.pos == input.size)
      input.size = std::min(bytes.size(), input.size + step);
    const bool last = input.size == bytes.size();
    ZSTD_outBuffer output{piece.get(), piece_size, 0};
    const std::size_t left =
        ZSTD_compressStream2(encoder->get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
    if (auto ok = zstd_result(left); !ok)
      return std::unexpected(ok.error());
    written += output.pos;
    if (written > most)
      return std::nullopt;
    if (auto taken = take(std::span(piece.get(), output.pos)); !taken)
      return std::unexpected(std::move(taken.error()));
    if (input.pos == input.size) {
      base.forget();
      release.forget(bytes.first(input.pos));
    }
    steps(input.pos);
    if (last && left == 0)
      return written;
  }
}

Piece writer(const shared::sys::FileDescriptor& out) {
  return [&out](std::span<const std::byte> piece) -> std::expected<void, std::string> {
    if (auto done = shared::sys::write_all(out, piece); !done)
      return std::unexpected("writing the patch: " + done.error().reason());
    return {};
  };
}

// The check beside the encoding: it applies what comes through the pipe, and then takes the
// rest of it, so that the encoder never waits on a check that has stopped.
struct Check {
  std::expected<void, std::string> result;

  void run(const shared::MappedFile& base, const shared::MappedFile& release,
           const shared::sys::FileDescriptor& patch) {
    result = verify_zstd_patch(base, release, patch, [](std::uint64_t) {});
    std::byte rest[4096];
    for (;;) {
      const auto count = shared::sys::read(patch, rest);
      if ((!count && count.error().kind() != shared::ErrorKind::Interrupted) ||
          (count && *count == 0))
        return;
    }
  }
};

}  // namespace

Built build_zstd_patch(const shared::MappedFile& base, const shared::MappedFile& release,
                       const shared::sys::FileDescriptor& out, std::uint64_t most,
                       const PatchSteps& steps) {
  return encode(base, release, most, writer(out), steps);
}

Built build_checked_zstd_patch(const shared::MappedFile& base, const shared::MappedFile& release,
                               const shared::sys::FileDescriptor& out, std::uint64_t most,
                               const PatchSteps& steps) {
  auto pipe = shared::sys::make_pipe();
  if (!pipe)
    return std::unexpected("a pipe for the patch's check: " + pipe.error().reason());
  Check check;
  std::thread checking;
  try {
    checking = std::thread([&] { check.run(base, release, pipe->read_end); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("no thread for the patch's check: ") + error.what());
  }
  const Piece write = writer(out);
  Built built = encode(
      base, release, most,
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (auto written = write(piece); !written)
          return written;
        if (auto passed = shared::sys::write_all(pipe->write_end, piece); !passed)
          return std::unexpected("handing the patch to its check: " + passed.error().reason());
        return {};
      },
      steps);
  // Its end, whole or not, ends the check.
  (void)pipe->write_end.close();
  checking.join();
  if (!built || !*built)
    return built;
  if (!check.result)
    return std::unexpected(std::move(check.result.error()));
  steps(release.bytes().size());
  return built;
}

std::expected<void, std::string> verify_zstd_patch(const shared::MappedFile& base,
                                                   const shared::MappedFile& release,
                                                   const shared::sys::FileDescriptor& patch,
                                                   const PatchSteps& steps) {
  const std::span<const std::byte> bytes = release.bytes();
  std::size_t compared = 0;
  return shared::apply_zstd_patch(
      base, patch, bytes.size(),
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        const std::span<const std::byte> expected = bytes.subspan(compared, piece.size());
        if (std::memcmp(piece.data(), expected.data(), piece.size()) != 0)
          return std::unexpected("the patch gives other bytes than the release at byte " +
                                 std::to_string(compared));
        // Compared once, the release's bytes are not needed here again.
        release.forget(expected);
        compared += piece.size();
        steps(compared);
        return {};
      });
}

}  // namespace update_server
