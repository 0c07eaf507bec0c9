#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>

#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// Whether signature is the Ed25519 signature of message by the public key.
[[nodiscard]] std::expected<bool, SignatureError> verify_ed25519(
    const std::array<std::byte, 32>& key, std::span<const std::byte> message,
    std::span<const std::byte> signature);

}  // namespace shared::minisign
