/*
 * Reads, writes, advances and applies a platform's rollout state: the release being rolled out,
 * its percentage, the stable release for everyone else, and the held releases, which were replaced
 * before they reached everyone. Parser and encoder are counterparts that rely on one fixed order
 * of lines, so a change to one needs the same change in the other. At a publish,
 * next_rollout_state derives the new state from the one before; at a check, answer_under_rollout
 * turns the state, the player's installed release and their bucket into an answer.
 */
#include "server/rollout/rollout_state.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

#include "base/bogus_restrict_warning.h"
#include "base/sha1_text.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

// Reads the lines of the state in turn; each read takes its line only when the key matches.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  /// The value of a "<key> <value>" line (or of a bare "<key>" line, as empty) when the next
  /// line has that key.
  std::expected<std::optional<std::string_view>, std::string> take(std::string_view key) {
    if (rest_.empty())
      return std::nullopt;
    // A last line without its line feed may have been cut short: "percent 10" could be the start
    // of "percent 100".
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos)
      return Unexpected("the last line does not end in a line feed");
    const std::string_view line = rest_.substr(0, end);
    if (!line.starts_with(key))
      return std::nullopt;
    std::string_view value = line.substr(key.size());
    if (!value.empty()) {
      // The key must be a whole word: for the key "percent", the line "percentage 5" leaves "age
      // 5" and does not match.
      if (value.front() != ' ')
        return std::nullopt;
      value.remove_prefix(1);
    }
    // Consumed only on a match; otherwise the line stays for the next take with another key.
    rest_.remove_prefix(end + 1);
    return value;
  }

 private:
  // A view of the caller's text, as are the values that take returns, so the text must outlive
  // both.
  std::string_view rest_;
};

// An absent line and a malformed value give the same error, which is how a required line is
// enforced after a take that found nothing.
std::expected<std::string, std::string> sha1_value(std::string_view key,
                                                   std::optional<std::string_view> value) {
  if (!value || !shared::is_sha1_text(*value)) {
    BOGUS_RESTRICT_WARNING_OFF
    return Unexpected("\"" + std::string(key) + "\" needs a SHA-1 of 40 lowercase hex digits");
    BOGUS_RESTRICT_WARNING_ON
  }
  return std::string(*value);
}

std::expected<int, std::string> percent_value(std::optional<std::string_view> value) {
  const auto percent = value ? read_share_percent(*value) : std::nullopt;
  if (!percent)
    return Unexpected("\"percent\" needs a whole number from 0 to 100");
  return *percent;
}

// "<sha1> <signature folder>", the folder being "unsigned" or a SHA-1; a release line written
// before its folder was recorded has the SHA-1 alone.
enum class FolderAfterSha1 { Required, Optional };
std::expected<std::pair<std::string, std::string>, std::string> folder_after_sha1(
    std::string_view key, std::optional<std::string_view> value, FolderAfterSha1 folder_is) {
  const auto space = value ? value->find(' ') : std::string_view::npos;
  // An absent value fails here, so the code below can rely on having one.
  auto sha1 = sha1_value(key, value ? value->substr(0, space) : value);
  if (!sha1)
    return Unexpected(sha1.error());
  // Just a SHA-1 with no space after it gets the exception; a space followed by nothing fails the
  // folder test below.
  if (space == std::string_view::npos && folder_is == FolderAfterSha1::Optional)
    return std::pair(std::move(*sha1), std::string());
  const std::string_view folder =
      space == std::string_view::npos ? std::string_view() : value->substr(space + 1);
  if (folder != "unsigned" && !shared::is_sha1_text(folder))
    return Unexpected("\"" + std::string(key) + "\" needs its signature folder after the SHA-1");
  return std::pair(std::move(*sha1), std::string(folder));
}

// The "label <sha1> <label>" lines at the end, for the release or the stable one only, in
// SHA-1 order.
std::expected<void, std::string> read_labels(Lines& lines, RolloutState& state) {
  while (!lines.done()) {
    auto label = lines.take("label");
    if (!label)
      return Unexpected(label.error());
    // Labels come last, so an unknown, repeated or misplaced line of another kind ends up here,
    // such as a "halted" after a "held".
    if (!*label)
      return Unexpected(
          "a line that is none of release, stable, percent, halted, held, label in turn");
    // Without a space the label is empty, which is_release_label refuses.
    const auto space = (*label)->find(' ');
    auto sha1 = sha1_value("label", (*label)->substr(0, space));
    const std::string_view text =
        space == std::string_view::npos ? std::string_view() : (*label)->substr(space + 1);
    if (!sha1 || !is_release_label(text))
      return Unexpected("\"label\" needs a SHA-1 and a label of 1 to 32 letters, digits, . _ + -");
    // rbegin is the greatest SHA-1 so far; asking for a strictly greater one refuses both
    // duplicates and wrong order.
    if ((*sha1 != state.release && *sha1 != state.stable) ||
        (!state.labels.empty() && state.labels.rbegin()->first >= *sha1))
      return Unexpected("\"label\" names the release or the stable one, once each, in order");
    state.labels.emplace(std::move(*sha1), std::string(text));
  }
  return {};
}

}  // namespace

// At most three digits, so the number cannot overflow. Leading zeros pass: "007" is 7, while "101"
// and "0100" are refused.
std::optional<int> read_share_percent(std::string_view text) {
  int percent = -1;
  const auto* end = text.data() + text.size();
  // Digits only: from_chars would also take a sign.
  if (text.empty() || text.size() > 3 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }) ||
      std::from_chars(text.data(), end, percent).ptr != end || percent > 100)
    return std::nullopt;
  return percent;
}

// Takes the lines in their fixed order. Release and percent are required; the others may be absent
// and then leave their fields as they were made.
std::expected<RolloutState, std::string> parse_rollout_state(std::string_view text) {
  Lines lines(text);
  RolloutState state;
  auto release = lines.take("release");
  if (!release)
    return Unexpected(release.error());
  const auto release_folder = folder_after_sha1("release", *release, FolderAfterSha1::Optional);
  if (!release_folder)
    return Unexpected(release_folder.error());
  std::tie(state.release, state.release_signature_folder) = *release_folder;
  auto stable = lines.take("stable");
  if (!stable)
    return Unexpected(stable.error());
  if (*stable) {
    auto stable_folder = folder_after_sha1("stable", *stable, FolderAfterSha1::Required);
    if (!stable_folder)
      return Unexpected(stable_folder.error());
    std::tie(state.stable, state.stable_signature_folder) = std::move(*stable_folder);
  }
  auto percent_line = lines.take("percent");
  if (!percent_line)
    return Unexpected(percent_line.error());
  const auto percent = percent_value(*percent_line);
  if (!percent)
    return Unexpected(percent.error());
  state.percent = *percent;
  auto halted = lines.take("halted");
  if (!halted)
    return Unexpected(halted.error());
  if (*halted && !(*halted)->empty())
    return Unexpected("\"halted\" takes no value");
  // Whether the line was there; whether the take itself failed was settled above.
  state.halted = halted->has_value();
  while (!lines.done()) {
    auto held = lines.take("held");
    if (!held)
      return Unexpected(held.error());
    // The first line that is not "held" stays unread for read_labels.
    if (!*held)
      break;
    auto sha1 = sha1_value("held", *held);
    if (!sha1)
      return Unexpected(sha1.error());
    state.held.push_back(std::move(*sha1));
  }
  if (auto labels = read_labels(lines, state); !labels)
    return Unexpected(labels.error());
  return state;
}

std::string encode_rollout_state(const RolloutState& state) {
  std::string text = "release " + state.release;
  // A release without a recorded folder is written as the SHA-1 alone, the short form the parser
  // takes for this line.
  if (!state.release_signature_folder.empty())
    text += " " + state.release_signature_folder;
  text += "\n";
  // The parser has no short form here, so a state with a stable release must carry "unsigned" or a
  // SHA-1 as its folder to be read back.
  if (!state.stable.empty())
    text += "stable " + state.stable + " " + state.stable_signature_folder + "\n";
  text += "percent " + std::to_string(state.percent) + "\n";
  if (state.halted)
    text += "halted\n";
  for (const auto& held : state.held)
    text += "held " + held + "\n";
  // The map's order is the ascending SHA-1 order that read_labels insists on.
  for (const auto& [sha1, label] : state.labels)
    text += "label " + sha1 + " " + label + "\n";
  return text;
}

// With neither space nor line feed allowed, a label fits at the end of its line in the state file.
bool is_release_label(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

namespace {

// The labels of the state's release and stable one: the one published with, else the one the
// state before had.
void keep_labels(const std::optional<RolloutState>& previous, const PublishedRelease& published,
                 RolloutState& state) {
  // The state may be a copy of the previous one. Starting empty drops labels of releases that are
  // no longer the release or the stable one, which read_labels would refuse.
  state.labels.clear();
  for (const std::string* sha1 : {&state.release, &state.stable}) {
    if (sha1->empty())
      continue;
    // An empty label does not erase a known one: publishing again without a label keeps the
    // earlier one.
    if (*sha1 == published.sha1 && !published.label.empty()) {
      state.labels.insert_or_assign(*sha1, published.label);
    } else if (previous) {
      if (const auto known = previous->labels.find(*sha1); known != previous->labels.end())
        state.labels.insert_or_assign(*sha1, known->second);
    }
  }
}

}  // namespace

// The result points into state and must not outlive it.
std::optional<std::string_view> recorded_signature_folder(const RolloutState& state,
                                                          std::string_view sha1) {
  if (sha1 == state.release && !state.release_signature_folder.empty())
    return state.release_signature_folder;
  if (sha1 == state.stable)
    return state.stable_signature_folder;
  return std::nullopt;
}

// Either continues the previous state, when this publish repeats or finishes one it already
// describes, or starts a new one with the replaced release as the stable one.
RolloutState next_rollout_state(const std::optional<RolloutState>& previous,
                                const PublishedRelease& replaced, const PublishedRelease& published,
                                int percent) {
  // A previous state about some other release says nothing of how far the replaced one got.
  const bool about_replaced = previous && previous->release == replaced.sha1;
  // The state already names the new release while another is still in place, one it lists as
  // stable or held: an earlier run of this publish wrote the state but did not get the release
  // into place.
  const bool written_by_this_publish =
      previous && previous->release == published.sha1 && !replaced.sha1.empty() &&
      (previous->stable == replaced.sha1 ||
       std::ranges::find(previous->held, replaced.sha1) != previous->held.end());
  if ((about_replaced && replaced.sha1 == published.sha1) || written_by_this_publish) {
    RolloutState state = *previous;
    state.release_signature_folder = published.signature_folder;
    // Finishing a publish takes the percentage given now; publishing the release in place again
    // keeps the share it has reached. A halt stays in both cases.
    if (written_by_this_publish)
      state.percent = percent;
    keep_labels(previous, published, state);
    return state;
  }
  RolloutState state{published.sha1,
                     published.signature_folder,
                     replaced.sha1,
                     replaced.signature_folder,
                     percent,
                     false,
                     {}};
  // A release that has not reached everyone does not become the stable one. With A stable and B at
  // 10 percent, publishing C keeps A stable and holds B; had B reached everyone, B would be stable
  // and nothing held.
  if (about_replaced && !reaches_everyone(*previous)) {
    state.stable = previous->stable;
    state.stable_signature_folder = previous->stable_signature_folder;
    state.held = previous->held;
    state.held.push_back(replaced.sha1);
  }
  // A release that returns as the current or stable one is no longer held, so it has one role at a
  // time.
  std::erase(state.held, state.release);
  std::erase(state.held, state.stable);
  // Going back to the stable release itself, as from B to A, leaves no separate stable one.
  if (state.stable == state.release) {
    state.stable.clear();
    state.stable_signature_folder.clear();
  }
  keep_labels(previous, published, state);
  return state;
}

// A halted rollout does not count even at 100 percent, since a halt stops new players from getting
// the release.
bool reaches_everyone(const RolloutState& state) {
  return state.percent == 100 && !state.halted;
}

// The test for an empty stable keeps an empty SHA-1 from matching a state that has none.
bool names_release(const RolloutState& state, std::string_view sha1) {
  return state.release == sha1 || (!state.stable.empty() && state.stable == sha1) ||
         std::ranges::find(state.held, sha1) != state.held.end();
}

RolloutAnswer answer_under_rollout(const RolloutState& state, std::string_view release_sha1,
                                   std::string_view installed_sha1, int bucket) {
  const bool holds_release = installed_sha1 == release_sha1;
  const bool holds_held = std::ranges::find(state.held, installed_sha1) != state.held.end();
  if (state.release != release_sha1) {
    // Between a publish's two renames: the release in place is the one being replaced.
    const bool in_place_held = std::ranges::find(state.held, release_sha1) != state.held.end();
    // The player already has the release being put in place and is not sent back to the one it
    // replaces.
    if ((in_place_held || state.stable == release_sha1) && installed_sha1 == state.release)
      return RolloutAnswer::Current;
    if (!in_place_held)
      return RolloutAnswer::Release;
    // The release in place never reached everyone, so just players with it or another held release
    // stay where they are; the rest get the stable one.
    return holds_release || holds_held ? RolloutAnswer::Current : RolloutAnswer::Stable;
  }
  // Comes before the share and the halt: whoever has the release already keeps being answered with
  // it.
  if (holds_release)
    return RolloutAnswer::Release;
  // Buckets run from 0 to 99, so 10 percent admits 0 to 9, 0 admits nobody and 100 everybody.
  // Raising the percentage only adds players.
  if (!state.halted && bucket < state.percent)
    return RolloutAnswer::Release;
  // Outside the share, a player with a held release stays on it instead of being moved back to the
  // stable one.
  if (holds_held)
    return RolloutAnswer::Current;
  return RolloutAnswer::Stable;
}

}  // namespace update_server
