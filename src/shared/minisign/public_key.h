#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "shared/minisign/key_id.h"
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// A minisign public key: the Ed25519 key and the id that signatures made with it carry.
struct PublicKey {
  KeyId key_id{};
  std::array<std::byte, 32> key{};

  bool operator==(const PublicKey&) const = default;

  /// The key from the base64 line of a minisign public key file (the line after its comment):
  /// the algorithm "Ed", the key id and the key.
  [[nodiscard]] static std::expected<PublicKey, SignatureError> parse(std::string_view line);
};

}  // namespace shared::minisign
