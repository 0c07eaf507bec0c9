/*
 * Hashes the patched bytes as they arrive and judges them at the end. The factory called fixes the
 * mode: with signed_ set, take() feeds the signature check and verify() asks it, otherwise both
 * use the SHA-1 digest. The bytes must all be taken, in order, before verify(), which uses up the
 * object.
 */
#include "shared/update/patched_file_check.h"

#include <utility>

#include "shared/first_difference.h"

namespace shared {

std::expected<PatchedFileCheck, std::string> PatchedFileCheck::by_signature(
    const minisign::PrecheckedSignature& signature) {
  auto check = minisign::SignatureCheck::create(signature.key());
  if (!check)
    return std::unexpected("the patched file: " + check.error().describe());
  return PatchedFileCheck(Signed{std::move(*check), signature}, "");
}

PatchedFileCheck PatchedFileCheck::by_sha1(std::string sha1) {
  return PatchedFileCheck(std::nullopt, std::move(sha1));
}

void PatchedFileCheck::take(std::span<const std::byte> bytes) {
  if (signed_)
    signed_->check.update(bytes);
  else
    digest_.update(bytes);
}

std::expected<void, std::string> PatchedFileCheck::verify(const sys::FileDescriptor& file,
                                                          std::span<const std::byte> made) && {
  // The hash was taken of made; the file holding exactly made makes it the file's.
  const IoResult<std::optional<std::uint64_t>> difference = first_difference(file, made);
  if (!difference)
    return std::unexpected("reading back the patched file: " + difference.error().describe());
  // The optional is tested, not the offset in it, so a difference at byte 0 is caught too.
  if (*difference) {
    return std::unexpected("the patched file as written differs from the patched bytes at byte " +
                           std::to_string(**difference));
  }
  if (signed_) {
    if (auto verified = std::move(signed_->check).verify(signed_->signature, file); !verified)
      return std::unexpected("the patched file: " + verified.error().describe());
    return {};
  }
  // Compared as text, so the expected digest must be written just as finish() writes it.
  if (std::string digest = std::move(digest_).finish(); digest != sha1_)
    return std::unexpected("the patched file's SHA-1 is " + digest + ", not " + sha1_);
  return {};
}

}  // namespace shared
