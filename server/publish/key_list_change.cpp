/*
 * Decides how a given key list relates to the folder's recorded one. departure() looks for the
 * first recorded key that is missing or has moved, and key_list_change() turns its answer into
 * same, appended, replaced or an error that quotes it. Nothing is written here; the caller acts on
 * the result.
 */
#include "server/publish/key_list_change.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/publish/key_list_file.h"

namespace update_server {
namespace {

using shared::minisign::PublicKey;

// How the list given first departs from the folder's list: the key of the folder's list that
// it leaves out or places elsewhere. None: the folder's list is where the list given begins.
std::optional<std::string> departure(const std::vector<PublicKey>& recorded,
                                     const std::vector<PublicKey>& given) {
  // Only recorded keys are walked, so extra keys at the end of the given list are no departure.
  // With A, B recorded and A, C, B given, A matches; B is found at index 2 instead of 1, and the
  // text says that C is generation 2 where the folder has B, now generation 3.
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const std::string place = "generation " + std::to_string(i + 1) + " on the folder's list";
    const auto found = std::find(given.begin(), given.end(), recorded[i]);
    if (found == given.end())
      return "leaves out " + key_name(recorded[i]) + ", " + place;
    // The places before i have matched by now. With no key twice on the recorded list, a key found
    // elsewhere therefore lies after i, so given[i] exists.
    if (found != given.begin() + static_cast<std::ptrdiff_t>(i)) {
      return "has " + key_name(given[i]) + " as generation " + std::to_string(i + 1) +
             ", where the folder's list has " + key_name(recorded[i]) + " (" + place +
             " and generation " + std::to_string(found - given.begin() + 1) + " on the list given)";
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<KeyListChange, std::string> key_list_change(const shared::minisign::KeyList& recorded,
                                                          const shared::minisign::KeyList& given,
                                                          KeyListReplacement replacement) {
  const auto departs = departure(recorded.keys(), given.keys());
  // Without a departure the given list begins with the whole recorded list, so comparing the
  // lengths is enough to tell same from appended.
  if (!departs)
    return recorded.keys().size() == given.keys().size() ? KeyListChange::same
                                                         : KeyListChange::appended;
  // Permission is looked at only after a departure was found, so an unchanged or extended list is
  // reported as such even when replacement is allowed.
  if (replacement == KeyListReplacement::allowed)
    return KeyListChange::replaced;
  return std::unexpected(
      "the list given " + *departs +
      ": bootstraps weigh a key by its place on their own list, which orders the keys as the "
      "folder's list does (" +
      key_list_text(recorded) +
      "), and a list that departs from it would have publish take releases that players' "
      "bootstraps refuse; leave every key on the list, and add successors at its end. Only when "
      "the bootstraps that players have list the keys given, in that order (a list recorded "
      "wrongly, a successor replaced after it leaked), give --replace-key-list too");
}

}  // namespace update_server
