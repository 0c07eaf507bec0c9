#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/system.h"
#include "shared/minisign/background_hash.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// Checks a file against a detached minisign signature while the file is being received, so
/// that a large file is hashed as it arrives, on a thread of its own, instead of being read
/// again: feed it the file's bytes in order with `update`, then call `verify` once with the
/// signature, which can be prechecked before the first byte arrives.
class SignatureCheck {
 public:
  [[nodiscard]] static std::expected<SignatureCheck, SignatureError> create(const PublicKey& key);

  /// Takes the next bytes of the file.
  void update(std::span<const std::byte> bytes);

  /// Whether the signature is a valid signature by the key of the bytes fed so far. A legacy
  /// "Ed" signature signs the file itself rather than its hash, so for one the file is read
  /// back whole, from its start, through received_file, which must hold the bytes fed; for an
  /// "ED" signature received_file is not touched. The signature must have been prechecked with
  /// this check's key.
  [[nodiscard]] std::expected<void, SignatureError> verify(
      const PrecheckedSignature& signature, const sys::FileDescriptor& received_file) &&;

  /// Whether a prehashed ("ED") signature, prechecked with key, is a valid signature by the key
  /// of the file whose BLAKE2b-512 hash is hash, taken elsewhere.
  [[nodiscard]] static std::expected<void, SignatureError> verify_hash(
      const PublicKey& key, const PrecheckedSignature& signature, std::span<const std::byte> hash);

  /// The same with the signature file's text, prechecked here first: its trusted comment must
  /// be signed too.
  [[nodiscard]] std::expected<void, SignatureError> verify(
      std::string_view signature_file_text, const sys::FileDescriptor& received_file) &&;

 private:
  SignatureCheck(const PublicKey& key, BackgroundHash hash) : key_(key), hash_(std::move(hash)) {}

  PublicKey key_;
  BackgroundHash hash_;  // of the bytes fed
};

}  // namespace shared::minisign
