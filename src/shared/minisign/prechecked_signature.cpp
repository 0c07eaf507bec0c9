/*
 * Parses a signature file, picks the listed key that its id names and verifies the global
 * signature with that key. The first step that fails returns its error, so an object is built only
 * after all of them pass.
 */
#include "shared/minisign/prechecked_signature.h"

#include <span>
#include <vector>

#include "shared/minisign/ed25519.h"

namespace shared::minisign {

std::expected<PrecheckedSignature, SignatureError> PrecheckedSignature::check(std::string text,
                                                                              const KeyList& keys) {
  auto file = SignatureFile::parse(text);
  if (!file)
    return std::unexpected(std::move(file.error()));
  const auto signer = keys.key_for(file->key_id);
  if (!signer)
    return std::unexpected(signer.error());

  // The signed message is the signature's bytes followed directly by the trusted comment's;
  // another order or a separator would make verification fail.
  std::vector<std::byte> signed_comment(file->signature.begin(), file->signature.end());
  const auto comment = std::as_bytes(std::span(file->trusted_comment));
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  const auto verified = verify_ed25519(signer->key.key, signed_comment, file->global_signature);
  if (!verified)
    return std::unexpected(verified.error());
  // False means the check ran and did not match, which is reported apart from an error in running
  // it.
  if (!*verified)
    return std::unexpected(SignatureError::comment_signature_mismatch());
  return PrecheckedSignature(std::move(text), std::move(*file), *signer);
}

std::expected<PrecheckedSignature, SignatureError> PrecheckedSignature::check(
    std::string text, const PublicKey& key) {
  return check(std::move(text), KeyList(key));
}

}  // namespace shared::minisign
