#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "shared/minisign/key_id.h"

namespace shared::minisign {

/// Why a file was not accepted as signed by the expected key.
class SignatureError {
 public:
  static SignatureError malformed_public_key(std::string detail);
  static SignatureError malformed_signature_file(std::string detail);
  static SignatureError malformed_key_list(std::string detail);
  /// The signature names a key that is none of those expected (in their order).
  static SignatureError key_id_differs(const KeyId& signed_by, const std::vector<KeyId>& expected);
  static SignatureError signature_mismatch();
  static SignatureError comment_signature_mismatch();
  /// The trusted comment does not tie the signature to the release it is offered as.
  static SignatureError unbound_comment(std::string detail);
  static SignatureError unreadable_file(const IoError& error);
  static SignatureError too_large_for_legacy(std::uint64_t limit);
  /// OpenSSL failed at something other than a verification.
  static SignatureError crypto_failure(std::string detail);
  static SignatureError no_hash_thread(std::string detail);

  /// "signature does not match", "key id differs: …", "malformed signature file: …", …
  const std::string& describe() const { return description_; }

 private:
  explicit SignatureError(std::string description) : description_(std::move(description)) {}

  std::string description_;
};

inline std::string describe(const SignatureError& error) {
  return error.describe();
}

}  // namespace shared::minisign
