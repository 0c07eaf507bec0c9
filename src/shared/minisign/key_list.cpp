/*
 * Builds lists of public keys with distinct ids and finds the key that a signature names. Text
 * goes through parse, which hands its keys to the same checks in of, so an empty text fails there
 * as an empty list.
 */
#include "shared/minisign/key_list.h"

#include <algorithm>
#include <string>

namespace shared::minisign {

std::expected<KeyList, SignatureError> KeyList::of(std::vector<PublicKey> keys) {
  if (keys.empty())
    return std::unexpected(SignatureError::malformed_key_list("it holds no key"));
  // Compares each key with those before it, so the error names the earlier position first, counted
  // from 1.
  for (std::size_t later = 1; later < keys.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      // A signature names its key by the id alone: two keys of one id could not be told apart.
      if (keys[earlier].key_id == keys[later].key_id) {
        return std::unexpected(SignatureError::malformed_key_list(
            "keys " + std::to_string(earlier + 1) + " and " + std::to_string(later + 1) +
            " have the same key id, " + key_id_text(keys[later].key_id)));
      }
    }
  }
  return KeyList(std::move(keys));
}

std::expected<KeyList, SignatureError> KeyList::parse(std::string_view text) {
  std::vector<PublicKey> keys;
  for (std::size_t start = text.find_first_not_of(' '); start != std::string_view::npos;
       start = text.find_first_not_of(' ', start)) {
    // The last key may have no space after it: find then gives npos, which min turns into the end
    // of the text. For "A  B" the keys span 0 to 1 and 3 to 4, and the search from 4 ends the
    // loop.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    auto key = PublicKey::parse(text.substr(start, end - start));
    if (!key) {
      return std::unexpected(SignatureError::malformed_key_list(
          "key " + std::to_string(keys.size() + 1) + ": " + key.error().describe()));
    }
    keys.push_back(*key);
    start = end;
  }
  return of(std::move(keys));
}

std::expected<ListedKey, SignatureError> KeyList::key_for(const KeyId& id) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Ids are unique in the list, so the first match is the only one.
    if (keys_[i].key_id == id)
      return ListedKey{keys_[i], static_cast<unsigned>(i + 1)};
  }
  std::vector<KeyId> listed;
  for (const PublicKey& key : keys_)
    listed.push_back(key.key_id);
  return std::unexpected(SignatureError::key_id_differs(id, listed));
}

}  // namespace shared::minisign
