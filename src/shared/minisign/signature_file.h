#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shared/minisign/key_id.h"
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// What a signature signs: the file itself ("Ed", minisign's legacy form) or the file's
/// BLAKE2b-512 hash ("ED", minisign's default).
enum class Algorithm { Ed25519, HashedEd25519 };

/// A detached minisign signature file, parsed but not verified.
struct SignatureFile {
  Algorithm algorithm = Algorithm::HashedEd25519;
  KeyId key_id{};
  std::array<std::byte, 64> signature{};
  /// The trusted comment's text, without its "trusted comment: " prefix and line break.
  std::string trusted_comment;
  /// The signature over `signature` followed by `trusted_comment`.
  std::array<std::byte, 64> global_signature{};

  /// Parses the four lines of a .minisig file: "untrusted comment: …", the base64 signature,
  /// "trusted comment: …" and the base64 global signature. A line ends with a line feed,
  /// optionally after a carriage return; the last line break may be missing.
  [[nodiscard]] static std::expected<SignatureFile, SignatureError> parse(std::string_view text);
};

}  // namespace shared::minisign
