#pragma once

#include <expected>
#include <string>

#include "shared/minisign/key_list.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/signature_error.h"
#include "shared/minisign/signature_file.h"

namespace shared::minisign {

/// A signature file checked against a key as far as it can be without the file it signs: its
/// four-line form, its algorithm, its key id, and the global signature that binds its trusted
/// comment to it. What is left is whether it signs the file (`SignatureCheck`).
class PrecheckedSignature {
 public:
  /// Checked with the listed key that the signature names; a key id not on the list is refused.
  [[nodiscard]] static std::expected<PrecheckedSignature, SignatureError> check(
      std::string text, const KeyList& keys);
  /// Checked with key, as the list of that one key.
  [[nodiscard]] static std::expected<PrecheckedSignature, SignatureError> check(
      std::string text, const PublicKey& key);

  const SignatureFile& file() const { return file_; }
  /// The signature file's text, as it was checked.
  const std::string& text() const { return text_; }
  /// The key that made it, the one the file's signature is to be verified with.
  const PublicKey& key() const { return signer_.key; }
  /// That key's generation in the list it was checked against.
  unsigned generation() const { return signer_.generation; }

 private:
  PrecheckedSignature(std::string text, SignatureFile file, ListedKey signer)
      : text_(std::move(text)), file_(std::move(file)), signer_(signer) {}

  std::string text_;
  SignatureFile file_;
  ListedKey signer_;
};

}  // namespace shared::minisign
