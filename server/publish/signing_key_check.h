#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/publish/signing_time_check.h"
#include "shared/minisign/key_list.h"

namespace update_server {

/// The key of the folder's list that a signature (a signature file's text) names; a key that is
/// not on the list is refused, naming it and the list: every bootstrap of that list refuses it.
[[nodiscard]] std::expected<shared::minisign::ListedKey, std::string> listed_signer(
    const shared::minisign::KeyList& keys, std::string_view signature);

/// How the new release's key stands to the key of the release in place, as bootstraps of the
/// folder's list weigh the signature they keep.
struct GenerationStanding {
  enum Kind {
    nothing_in_place,   // no signed release in place, or one whose signature cannot be read
    unlisted_in_place,  // the release in place's key is not on the list: it holds nothing back
    later,              // a later generation: taken whatever the times of the two signatures
    same,               // the same generation: the times decide
  } kind = nothing_in_place;
  /// The key that signed the release in place, but with nothing_in_place, and its generation
  /// on the list (0: not on it).
  shared::minisign::KeyId in_place_key{};
  unsigned in_place_generation = 0;
};

/// Where the signer stands against the release in place. A key of an earlier generation is
/// refused, naming both keys and their generations: every player who has the release in place
/// refuses it, whatever its time.
[[nodiscard]] std::expected<GenerationStanding, std::string> weigh_generation(
    const shared::minisign::KeyList& keys, const shared::minisign::ListedKey& signer,
    const std::optional<SignedInPlace>& in_place);

}  // namespace update_server
