/*
 * Judges a new release's signature by the key it names: first whether that key is on the folder's
 * list, then how its generation compares with that of the key that signed the release in place.
 * Both steps read the key ID from the signature file's text and look it up in the same list. The
 * errors are written for the person publishing and say which key to sign with instead.
 */
#include "server/publish/signing_key_check.h"

#include "server/publish/key_list_file.h"
#include "shared/minisign/key_id.h"
#include "shared/minisign/signature_file.h"

namespace update_server {

using Unexpected = std::unexpected<std::string>;

std::expected<shared::minisign::ListedKey, std::string> listed_signer(
    const shared::minisign::KeyList& keys, std::string_view signature) {
  auto file = shared::minisign::SignatureFile::parse(signature);
  if (!file)
    return Unexpected("the signature: " + file.error().describe());
  auto signer = keys.key_for(file->key_id);
  if (signer)
    return *signer;
  return Unexpected("the signature is by key " + shared::minisign::key_id_text(file->key_id) +
                    ", which is not on the folder's list (" + key_list_text(keys) +
                    "): every bootstrap built with that list refuses it; sign it with a key of "
                    "the list (a new key goes at the end of the list given with --public-key, "
                    "once the bootstraps that players have list it)");
}

std::expected<GenerationStanding, std::string> weigh_generation(
    const shared::minisign::KeyList& keys, const shared::minisign::ListedKey& signer,
    const std::optional<SignedInPlace>& in_place) {
  // The default standing is nothing_in_place, so a first release is not held back.
  if (!in_place)
    return GenerationStanding{};
  // Unlike the new signature in listed_signer, one in place that does not parse is no error: it
  // counts as no signature at all.
  const auto file = shared::minisign::SignatureFile::parse(in_place->signature);
  if (!file)
    return GenerationStanding{};
  const auto kept = keys.key_for(file->key_id);
  if (!kept)
    return GenerationStanding{GenerationStanding::unlisted_in_place, file->key_id, 0};
  if (signer.generation > kept->generation)
    return GenerationStanding{GenerationStanding::later, file->key_id, kept->generation};
  if (signer.generation == kept->generation)
    return GenerationStanding{GenerationStanding::same, file->key_id, kept->generation};
  // Left over is the earlier generation: with generation 2 in place, a signer of 3 is later, one
  // of 2 is the same, and one of 1 ends here.
  return Unexpected("the signature is by " + key_name(signer.key) + ", generation " +
                    std::to_string(signer.generation) + " on the folder's list, earlier than " +
                    key_name(kept->key) + ", generation " + std::to_string(kept->generation) +
                    ", which signed the release in place (" + in_place->sha1 +
                    "): every player who has that release refuses this one, whatever its time; "
                    "sign it with " +
                    key_name(kept->key) + " or a later generation's key");
}

}  // namespace update_server
