#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace shared::minisign {

/// The eight bytes that name a minisign key pair; a signature carries its signer's.
using KeyId = std::array<std::byte, 8>;

/// The key id as minisign shows it (in a public key file's comment, for one): the bytes read
/// as a little-endian number in uppercase hexadecimal, without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace shared::minisign
