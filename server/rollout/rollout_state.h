#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_server {

/// How far the launcher in place of one platform has been rolled out. The publish command
/// writes it beside the release as <os>/.rollout; the rollout command changes it.
///
///   release <sha1> <signature folder>
///                    the launcher in place that this rollout is about, and the folder of
///                    the signature it was published with (absent in a state written before
///                    the folder was recorded)
///   stable <sha1> <signature folder>
///                    what the players outside its share are answered with, and the folder
///                    of the signature it was published with; absent: nothing
///   percent <0-100>  the share of players offered the release
///   halted           present: no player more is offered it, whatever the share
///   held <sha1>      an earlier release that was offered to a share but never to all: its
///                    players are told they are current, never sent back (any number of lines)
///   label <sha1> <label>
///                    the name the vendor gave the release or the stable one ("1.4.2"), for
///                    people to read: never sent to a bootstrap (one line each, in SHA-1 order)
struct RolloutState {
  std::string release;
  std::string release_signature_folder;  // empty: not recorded
  std::string stable;                    // empty: no release before this one
  std::string stable_signature_folder;
  int percent = 100;
  bool halted = false;
  std::vector<std::string> held;
  std::map<std::string, std::string, std::less<>> labels{};  // by SHA-1
};

/// Whether text may name a release: 1 to 32 letters, digits and ". _ + -" ("1.4.2-rc.1").
bool is_release_label(std::string_view text);

/// A share of players as written: a whole number from 0 to 100, digits only.
std::optional<int> read_share_percent(std::string_view text);

/// The state file's text, strictly: each line once and in the order above, SHA-1s as 40
/// lowercase hex digits, the share a whole number from 0 to 100, every line ending in "\n".
[[nodiscard]] std::expected<RolloutState, std::string> parse_rollout_state(std::string_view text);
std::string encode_rollout_state(const RolloutState& state);

/// The folder of the signature that the state records for the release sha1, as the release
/// it is about or as its stable release; none when it records none. A view into the state.
std::optional<std::string_view> recorded_signature_folder(const RolloutState& state,
                                                          std::string_view sha1);

/// A release by its SHA-1 and the folder of the signature it was published with, and the label
/// it is published with (empty: none given).
struct PublishedRelease {
  std::string sha1;  // empty: none
  std::string signature_folder;
  std::string label{};
};

/// The state that publishing the release published to a share of percent writes, when it
/// replaces the launcher in place (replaced) whose state was previous. A replaced launcher
/// that reached every player is the new stable release; one that did not is held, and the
/// stable release stays. A release signed again (the same SHA-1) keeps the state it had, and
/// so does a run of the same publish after one cut short once its state was written (the
/// replaced release is then already its stable or held one), but for the share asked for. The
/// labels kept are the release's (the one given, else the one it had) and the stable one's.
RolloutState next_rollout_state(const std::optional<RolloutState>& previous,
                                const PublishedRelease& replaced, const PublishedRelease& published,
                                int percent);

/// Whether the release reaches every player: the stable release is then no longer needed.
bool reaches_everyone(const RolloutState& state);

/// Whether the state names the release: as the one rolled out, the stable one or a held one.
bool names_release(const RolloutState& state, std::string_view sha1);

/// What a check gets under a rollout.
enum class RolloutAnswer {
  Release,  // the launcher in place, as without a rollout
  Stable,   // the stable release instead: offered, or "current" to its players
  Current,  // no update: the player holds a release that must not be taken back
};

/// The answer for a player who posted installed_sha1 (empty: no launcher) from the share
/// bucket (rollout_bucket of the release), while release_sha1 is in place. A state that is
/// about another release is one the publish command is replacing: the release in place is
/// then offered to nobody more until its new state is written, and its players keep it. A
/// state whose stable or held release is the one in place was written by a publish not yet
/// finished (between its renames, or cut short there): the players of its new release keep
/// that too.
RolloutAnswer answer_under_rollout(const RolloutState& state, std::string_view release_sha1,
                                   std::string_view installed_sha1, int bucket);

}  // namespace update_server
