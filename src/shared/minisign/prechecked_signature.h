#pragma once

#include <expected>
#include <string>

#include "shared/minisign/public_key.h"
#include "shared/minisign/signature_error.h"
#include "shared/minisign/signature_file.h"

namespace shared::minisign {

/// A signature file checked against a key as far as it can be without the file it signs: its
/// four-line form, its algorithm, its key id, and the global signature that binds its trusted
/// comment to it. What is left is whether it signs the file (`SignatureCheck`).
class PrecheckedSignature {
 public:
  [[nodiscard]] static std::expected<PrecheckedSignature, SignatureError> check(
      std::string text, const PublicKey& key);

  const SignatureFile& file() const { return file_; }
  /// The signature file's text, as it was checked.
  const std::string& text() const { return text_; }

 private:
  PrecheckedSignature(std::string text, SignatureFile file)
      : text_(std::move(text)), file_(std::move(file)) {}

  std::string text_;
  SignatureFile file_;
};

}  // namespace shared::minisign
