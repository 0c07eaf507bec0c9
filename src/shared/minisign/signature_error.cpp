/*
 * Turns each reason for refusing a signature into a SignatureError holding one finished line of
 * text. The constructor is private, so errors are made through these functions, and what they are
 * given is flattened into the text: callers can show the cause with describe, but have no code or
 * kind to branch on.
 */
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

SignatureError SignatureError::malformed_public_key(std::string detail) {
  return SignatureError("malformed public key: " + detail);
}

SignatureError SignatureError::malformed_signature_file(std::string detail) {
  return SignatureError("malformed signature file: " + detail);
}

SignatureError SignatureError::malformed_key_list(std::string detail) {
  return SignatureError("malformed key list: " + detail);
}

SignatureError SignatureError::key_id_differs(const KeyId& signed_by,
                                              const std::vector<KeyId>& expected) {
  // "expected key A", "expected key A or B", "expected key A, B or C".
  std::string listed;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // With three keys, i = 1 gives 2 == 3, false, so a comma; i = 2 gives 3 == 3, so " or ". A
    // single key gets no separator, and an empty list leaves the message without a key after
    // "expected key".
    if (i > 0)
      listed += i + 1 == expected.size() ? " or " : ", ";
    listed += key_id_text(expected[i]);
  }
  return SignatureError("key id differs: signed by key " + key_id_text(signed_by) +
                        ", expected key " + listed);
}

SignatureError SignatureError::signature_mismatch() {
  return SignatureError("signature does not match");
}

SignatureError SignatureError::comment_signature_mismatch() {
  return SignatureError("trusted comment signature does not match");
}

// No colon is added here, so detail must read on as the rest of a sentence that starts with
// "trusted comment".
SignatureError SignatureError::unbound_comment(std::string detail) {
  return SignatureError("trusted comment " + detail);
}

SignatureError SignatureError::unreadable_file(const IoError& error) {
  return SignatureError("unable to read the received file: " + error.describe());
}

SignatureError SignatureError::too_large_for_legacy(std::uint64_t limit) {
  return SignatureError("a legacy \"Ed\" signature can only check files of up to " +
                        std::to_string(limit) + " bytes");
}

SignatureError SignatureError::crypto_failure(std::string detail) {
  return SignatureError("crypto library failure: " + detail);
}

SignatureError SignatureError::no_hash_thread(std::string detail) {
  return SignatureError("cannot start the hashing thread: " + detail);
}

}  // namespace shared::minisign
