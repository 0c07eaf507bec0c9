#include "shared/update/patch_install.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/fatal.h"
#include "base/mapped_file.h"
#include "base/system.h"
#include "shared/patch/zstd_patch.h"
#include "shared/update/kept_signature.h"
#include "shared/update/patched_file_check.h"
#include "shared/update/release_download.h"

namespace shared {
namespace {

using Unexpected = std::unexpected<std::string>;

// Removes the files of the patch path when it ends, however it ends.
struct PatchFiles {
  std::string patch;
  std::string result;
  ~PatchFiles() {
    (void)sys::remove_file(patch);
    (void)sys::remove_file(result);
  }
};

// The installed file, as long as it still has the size the check took. It is read where it
// lies, through a mapping, whose pages the decoding gives back as it goes; the decoding survives
// another program cutting it short meanwhile (and fails then), and a base that changed in other
// ways makes a result that fails its verification.
std::expected<MappedFile, std::string> map_base(const std::string& target,
                                                const model::FileSignature& installed) {
  const IoResult<sys::FileDescriptor> file = sys::open_read(target);
  if (!file)
    return Unexpected("the installed launcher: " + file.error().describe());
  const IoResult<std::uint64_t> size = sys::file_size(*file);
  if (!size)
    return Unexpected("the installed launcher: " + size.error().describe());
  if (*size != installed.len) {
    return Unexpected("the installed launcher has changed since the check: " +
                      std::to_string(*size) + " bytes, not " + std::to_string(installed.len));
  }
  IoResult<MappedFile> mapped = MappedFile::map(*file);
  if (!mapped)
    return Unexpected("the installed launcher: " + mapped.error().describe());
  return std::move(*mapped);
}

// The patch, read from its start, applied to the base into a new file at result that only the
// player can write (what was there, a link included, is removed first, never followed), and
// held against the release by check. The file, synced, verified and open.
std::expected<sys::FileDescriptor, std::string> apply_into(const MappedFile& base,
                                                           const sys::FileDescriptor& patch,
                                                           std::uint64_t len,
                                                           const std::string& result,
                                                           PatchedFileCheck check) {
  if (IoResult<void> removed = sys::remove_if_present(result); !removed)
    return Unexpected("the patched file: " + removed.error().describe());
  IoResult<sys::FileDescriptor> out = sys::create_new(result, 0600);
  if (!out)
    return Unexpected("the patched file: " + out.error().describe());
  // Written and hashed side by side, each on a thread of its own.
  const PatchOutput outputs[] = {
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (IoResult<void> written = sys::write_all(*out, piece); !written)
          return Unexpected("writing the patched file: " + written.error().describe());
        return {};
      },
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        check.take(piece);
        return {};
      }};
  auto made = make_patched(base, patch, len, outputs);
  if (!made)
    return std::unexpected(std::move(made.error()));
  if (IoResult<void> synced = sys::sync(*out); !synced)
    return Unexpected("writing the patched file: " + synced.error().describe());
  if (auto verified = std::move(check).verify(*out, made->bytes()); !verified)
    return std::unexpected(std::move(verified.error()));
  return std::move(*out);
}

// The check of the patched file: by the signature with an update key, else by the SHA-1.
std::expected<PatchedFileCheck, std::string> check_for(
    const std::optional<minisign::PrecheckedSignature>& signature, const UpdatePatch& patch) {
  if (signature)
    return PatchedFileCheck::by_signature(*signature);
  return PatchedFileCheck::by_sha1(patch.sha1);
}

}  // namespace

std::expected<void, std::string> install_through_patch(const UpdateSettings& settings,
                                                       const UpdateResponse& answer,
                                                       const model::FileSignature& installed,
                                                       const minisign::ReleaseTarget& release,
                                                       const std::string& target,
                                                       progress::Progress& progress) {
  const UpdatePatch& patch = *answer.patch;
  if (installed.hash != patch.from)
    return Unexpected("the patch is for another launcher than the one installed");
  // The result is made in memory and written whole: a release larger than a download may be
  // is passed over before anything is asked for, as its full download would be cut off.
  if (answer.len > settings.size_limit) {
    return Unexpected("the release's " + std::to_string(answer.len) + " bytes are more than the " +
                      std::to_string(settings.size_limit) + " a download may have");
  }
  // The full release's signature, as its download would take it, before the patch is asked for.
  std::optional<minisign::PrecheckedSignature> signature;
  if (settings.update_keys) {
    auto fetched = fetch_release_signature(
        settings, answer.url, release, KeptSignature::read(target, *settings.update_keys, release));
    if (!fetched)
      return Unexpected(std::move(fetched.error()));
    signature = std::move(*fetched);
  }
  const PatchFiles files{target + ".patch", target + ".download"};
  auto patch_file = download_file(settings, patch.url, patch.len, files.patch, progress);
  if (!patch_file)
    return Unexpected("the patch did not come: " + patch_file.error());
  auto base = map_base(target, installed);
  if (!base)
    return Unexpected(std::move(base.error()));
  auto check = check_for(signature, patch);
  if (!check)
    return Unexpected(std::move(check.error()));
  auto result = apply_into(*base, *patch_file, answer.len, files.result, std::move(*check));
  if (!result)
    return std::unexpected(std::move(result.error()));
  install_download(std::move(*result), files.result, target, signature);
  return {};
}

}  // namespace shared
