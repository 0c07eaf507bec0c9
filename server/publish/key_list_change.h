#pragma once

#include <expected>
#include <string>

#include "shared/minisign/key_list.h"

namespace update_server {

/// Whether a list given may take the place of the folder's list whatever it holds.
enum class KeyListReplacement { refused, allowed };

/// How a list given stands to the folder's list.
enum class KeyListChange {
  same,      // the same keys in the same order: nothing changes
  appended,  // the folder's list with keys added at its end
  replaced,  // any other list, allowed with KeyListReplacement::allowed
};

/// Whether the list given may become the folder's list. Bootstraps weigh a key by its place in
/// their own list, so publish weighs it the same way only while its list orders the keys as
/// every bootstrap does. Keys added at the end keep every place; so the folder's list takes
/// those, the successors made at each rotation. A list that leaves a key out, orders the keys
/// otherwise or puts a new key before a listed one is refused unless replacement is allowed:
/// a list that disagrees with the bootstraps' would have publish take a release that they
/// refuse, or refuse one that they take. The error names the first key at fault, with its
/// generations on both lists.
[[nodiscard]] std::expected<KeyListChange, std::string> key_list_change(
    const shared::minisign::KeyList& recorded, const shared::minisign::KeyList& given,
    KeyListReplacement replacement);

}  // namespace update_server
