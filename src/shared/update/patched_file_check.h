#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "base/sha1.h"
#include "base/system.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/signature_check.h"

namespace shared {

/// Holds a patched file against the release it must be: the release's signature where there is
/// an update key, else the SHA-1 the answer names. It hashes the bytes as they are made, beside
/// the decoding, and gives its verdict only once the file, written and synced, has been read
/// back and found to hold exactly those bytes: what is checked is what is renamed into place.
class PatchedFileCheck {
 public:
  /// By the release's signature, with the key it was prechecked with.
  [[nodiscard]] static std::expected<PatchedFileCheck, std::string> by_signature(
      const minisign::PrecheckedSignature& signature);
  /// By the release's SHA-1, as 40 lowercase hex digits.
  [[nodiscard]] static PatchedFileCheck by_sha1(std::string sha1);

  /// Takes the next bytes made.
  void take(std::span<const std::byte> bytes);

  /// Whether file, read back from its start, holds exactly made, the bytes taken, and they are
  /// the release. The error says why not.
  [[nodiscard]] std::expected<void, std::string> verify(const sys::FileDescriptor& file,
                                                        std::span<const std::byte> made) &&;

 private:
  struct Signed {
    minisign::SignatureCheck check;
    minisign::PrecheckedSignature signature;
  };

  PatchedFileCheck(std::optional<Signed> by_signature, std::string sha1)
      : signed_(std::move(by_signature)), sha1_(std::move(sha1)) {}

  std::optional<Signed> signed_;  // with an update key
  Sha1Digest digest_;             // without one
  std::string sha1_;
};

}  // namespace shared
