#include "shared/update/patch_install.h"

#include <optional>
#include <span>
#include <utility>

#include "shared/fatal.h"
#include "shared/mapped_file.h"
#include "shared/minisign/signature_check.h"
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

// How the patched file is verified: the release's signature, else the SHA-1 of the answer.
struct ResultCheck {
  std::optional<minisign::SignatureCheck> signature;
  Sha1Digest sha1;

  void update(std::span<const std::byte> piece) {
    if (signature)
      signature->update(piece);
    else
      sha1.update(piece);
  }
};

// The patch applied to the base, into the synced file at result.
std::expected<void, std::string> apply_into(std::span<const std::byte> base,
                                            const std::string& patch, std::uint64_t len,
                                            const std::string& result, ResultCheck& check) {
  IoResult<sys::FileDescriptor> patch_file = sys::open_read(patch);
  if (!patch_file)
    return Unexpected("the patch: " + patch_file.error().describe());
  IoResult<sys::FileDescriptor> out = sys::open_write(result, 0666);
  if (!out)
    return Unexpected("the patched file: " + out.error().describe());
  auto applied = apply_zstd_patch(
      base, *patch_file, len,
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (IoResult<void> written = sys::write_all(*out, piece); !written)
          return Unexpected("writing the patched file: " + written.error().describe());
        check.update(piece);
        return {};
      });
  if (!applied)
    return applied;
  IoResult<void> done = sys::sync(*out);
  if (done)
    done = out->close();
  if (!done)
    return Unexpected("writing the patched file: " + done.error().describe());
  return {};
}

}  // namespace

std::expected<void, std::string> install_through_patch(const UpdateSettings& settings,
                                                       const UpdateResponse& answer,
                                                       const model::FileSignature& installed,
                                                       const std::string& target,
                                                       progress::Progress& progress) {
  const UpdatePatch& patch = *answer.patch;
  if (installed.hash != patch.from)
    return Unexpected("the patch is for another launcher than the one installed");
  // The full release's signature, as its download would take it, before the patch is asked for.
  std::optional<minisign::PrecheckedSignature> signature;
  ResultCheck check;
  if (settings.update_key) {
    auto fetched = fetch_release_signature(settings, answer.url,
                                           KeptSignature::read(target, *settings.update_key));
    if (!fetched)
      return Unexpected(std::move(fetched.error()));
    signature = std::move(*fetched);
    check.signature.emplace(unwrap(minisign::SignatureCheck::create(*settings.update_key)));
  }
  const PatchFiles files{target + ".patch", target + ".download"};
  if (auto downloaded = download_file(settings, patch.url, files.patch, progress); !downloaded)
    return Unexpected("the patch did not come: " + downloaded.error());
  auto base = map_base(target, installed);
  if (!base)
    return Unexpected(std::move(base.error()));
  if (auto applied = apply_into(base->bytes(), files.patch, answer.len, files.result, check);
      !applied)
    return applied;
  if (signature) {
    if (auto verified = std::move(*check.signature).verify(*signature, files.result); !verified)
      return Unexpected("the patched file: " + verified.error().describe());
  } else if (std::string sha1 = std::move(check.sha1).finish(); sha1 != patch.sha1) {
    return Unexpected("the patched file's SHA-1 is " + sha1 + ", not " + patch.sha1);
  }
  install_download(files.result, target, signature);
  return {};
}

}  // namespace shared
