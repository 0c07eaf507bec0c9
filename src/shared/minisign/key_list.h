#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "shared/minisign/key_id.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// A key of a list, and its generation: its place in the list, the first being 1.
struct ListedKey {
  PublicKey key;
  unsigned generation = 0;
};

/// The public keys that releases may be signed with, in the order of their generations: the
/// first is the key in use, each later one the successor of the one before, kept offline until
/// it is needed. Never empty; no two keys share a key id, so that a signature names its key.
class KeyList {
 public:
  /// A list of one key, generation 1.
  explicit KeyList(PublicKey key) : keys_{key} {}

  /// The keys in this order; none, or two with the same key id, is an error.
  [[nodiscard]] static std::expected<KeyList, SignatureError> of(std::vector<PublicKey> keys);

  /// The list from the base64 lines of minisign public keys (each the line after its file's
  /// comment) separated by spaces, one or more.
  [[nodiscard]] static std::expected<KeyList, SignatureError> parse(std::string_view text);

  /// The key that signatures naming id were made with, and its generation; for an id that is
  /// not on the list, the error "key id differs" that names the listed ones.
  [[nodiscard]] std::expected<ListedKey, SignatureError> key_for(const KeyId& id) const;

  /// The keys in the order of their generations.
  const std::vector<PublicKey>& keys() const { return keys_; }

 private:
  explicit KeyList(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}

  std::vector<PublicKey> keys_;
};

}  // namespace shared::minisign
