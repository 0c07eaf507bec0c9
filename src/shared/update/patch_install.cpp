#include "shared/update/patch_install.h"

#include <optional>
#include <span>
#include <utility>

#include "shared/fatal.h"
#include "shared/mapped_file.h"
#include "shared/sha1.h"
#include "shared/system.h"
#include "shared/update/kept_signature.h"
#include "shared/update/release_download.h"
#include "shared/update/zstd_patch.h"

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
// lies, through a mapping; a base that changed in other ways makes a result that fails its
// verification.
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
// player can write (what was there, a link included, is removed first, never followed). The
// file, synced and open.
std::expected<sys::FileDescriptor, std::string> apply_into(std::span<const std::byte> base,
                                                           const sys::FileDescriptor& patch,
                                                           std::uint64_t len,
                                                           const std::string& result) {
  if (IoResult<void> removed = sys::remove_if_present(result); !removed)
    return Unexpected("the patched file: " + removed.error().describe());
  IoResult<sys::FileDescriptor> out = sys::create_new(result, 0600);
  if (!out)
    return Unexpected("the patched file: " + out.error().describe());
  auto applied = apply_zstd_patch(
      base, patch, len, [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (IoResult<void> written = sys::write_all(*out, piece); !written)
          return Unexpected("writing the patched file: " + written.error().describe());
        return {};
      });
  if (!applied)
    return std::unexpected(std::move(applied.error()));
  if (IoResult<void> synced = sys::sync(*out); !synced)
    return Unexpected("writing the patched file: " + synced.error().describe());
  return std::move(*out);
}

// The SHA-1 of the whole file, read back through its descriptor.
IoResult<std::string> sha1_from_start(const sys::FileDescriptor& file) {
  if (IoResult<void> rewound = sys::rewind(file); !rewound)
    return std::unexpected(rewound.error());
  return sha1(file);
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
  // The full release's signature, as its download would take it, before the patch is asked for.
  std::optional<minisign::PrecheckedSignature> signature;
  if (settings.update_key) {
    auto fetched = fetch_release_signature(
        settings, answer.url, release, KeptSignature::read(target, *settings.update_key, release));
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
  auto result = apply_into(base->bytes(), *patch_file, answer.len, files.result);
  if (!result)
    return std::unexpected(std::move(result.error()));
  // Checked as read back from the file that is renamed into place.
  if (signature) {
    if (auto verified = verify_download(*settings.update_key, *signature, *result); !verified)
      return Unexpected("the patched file: " + verified.error().describe());
  } else if (auto digest = sha1_from_start(*result); !digest) {
    return Unexpected("the patched file: " + digest.error().describe());
  } else if (*digest != patch.sha1) {
    return Unexpected("the patched file's SHA-1 is " + *digest + ", not " + patch.sha1);
  }
  install_download(std::move(*result), files.result, target, signature);
  return {};
}

}  // namespace shared
