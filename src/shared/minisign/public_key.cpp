/*
 * Decodes one base64 line into a key id and an Ed25519 key, checking size and algorithm before it
 * copies either.
 */
#include "shared/minisign/public_key.h"

#include <algorithm>
#include <string>

#include "base/base64.h"

namespace shared::minisign {

std::expected<PublicKey, SignatureError> PublicKey::parse(std::string_view line) {
  const auto bytes = decode_base64(line);
  if (!bytes)
    return std::unexpected(SignatureError::malformed_public_key("not valid base64"));
  PublicKey key;
  // That is 2 + 8 + 32 = 42 bytes. The exact match makes the indexing and copies below stay in
  // bounds.
  constexpr std::size_t size = 2 + sizeof key.key_id + sizeof key.key;
  if (bytes->size() != size) {
    return std::unexpected(SignatureError::malformed_public_key(
        "holds " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(size)));
  }
  if ((*bytes)[0] != std::byte{'E'} || (*bytes)[1] != std::byte{'d'}) {
    return std::unexpected(SignatureError::malformed_public_key("not an Ed25519 key"));
  }
  // The id takes bytes 2 to 9 and the key bytes 10 to 41.
  const auto id_start = bytes->begin() + 2;
  std::copy_n(id_start, key.key_id.size(), key.key_id.begin());
  std::copy_n(id_start + key.key_id.size(), key.key.size(), key.key.begin());
  return key;
}

}  // namespace shared::minisign
