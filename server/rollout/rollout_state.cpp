#include "server/rollout/rollout_state.h"

#include <algorithm>
#include <charconv>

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
    const auto end = rest_.find('\n');
    if (end == std::string_view::npos)
      return Unexpected("the last line does not end in a line feed");
    const std::string_view line = rest_.substr(0, end);
    if (!line.starts_with(key))
      return std::nullopt;
    std::string_view value = line.substr(key.size());
    if (!value.empty()) {
      if (value.front() != ' ')
        return std::nullopt;
      value.remove_prefix(1);
    }
    rest_.remove_prefix(end + 1);
    return value;
  }

 private:
  std::string_view rest_;
};

std::expected<std::string, std::string> sha1_value(std::string_view key,
                                                   std::optional<std::string_view> value) {
  if (!value || !shared::is_sha1_text(*value))
    return Unexpected("\"" + std::string(key) + "\" needs a SHA-1 of 40 lowercase hex digits");
  return std::string(*value);
}

std::expected<int, std::string> percent_value(std::optional<std::string_view> value) {
  const auto percent = value ? read_share_percent(*value) : std::nullopt;
  if (!percent)
    return Unexpected("\"percent\" needs a whole number from 0 to 100");
  return *percent;
}

}  // namespace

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

std::expected<RolloutState, std::string> parse_rollout_state(std::string_view text) {
  Lines lines(text);
  RolloutState state;
  auto release = lines.take("release");
  if (!release)
    return Unexpected(release.error());
  auto sha1 = sha1_value("release", *release);
  if (!sha1)
    return Unexpected(sha1.error());
  state.release = std::move(*sha1);
  auto stable = lines.take("stable");
  if (!stable)
    return Unexpected(stable.error());
  if (*stable) {
    const auto space = (*stable)->find(' ');
    const std::string_view folder =
        space == std::string_view::npos ? std::string_view() : (*stable)->substr(space + 1);
    sha1 = sha1_value("stable", (*stable)->substr(0, space));
    if (!sha1)
      return Unexpected(sha1.error());
    if (folder != "unsigned" && !shared::is_sha1_text(folder))
      return Unexpected("\"stable\" needs its signature folder after the SHA-1");
    state.stable = std::move(*sha1);
    state.stable_signature_folder = folder;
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
  state.halted = halted->has_value();
  while (!lines.done()) {
    auto held = lines.take("held");
    if (!held)
      return Unexpected(held.error());
    if (!*held)
      return Unexpected("a line that is none of release, stable, percent, halted, held in turn");
    sha1 = sha1_value("held", *held);
    if (!sha1)
      return Unexpected(sha1.error());
    state.held.push_back(std::move(*sha1));
  }
  return state;
}

std::string encode_rollout_state(const RolloutState& state) {
  std::string text = "release " + state.release + "\n";
  if (!state.stable.empty())
    text += "stable " + state.stable + " " + state.stable_signature_folder + "\n";
  text += "percent " + std::to_string(state.percent) + "\n";
  if (state.halted)
    text += "halted\n";
  for (const auto& held : state.held)
    text += "held " + held + "\n";
  return text;
}

RolloutState next_rollout_state(const std::optional<RolloutState>& previous,
                                const ReplacedRelease& replaced, std::string_view new_sha1,
                                int percent) {
  const bool about_replaced = previous && previous->release == replaced.sha1;
  if (about_replaced && replaced.sha1 == new_sha1)
    return *previous;
  RolloutState state{
      std::string(new_sha1), replaced.sha1, replaced.signature_folder, percent, false, {}};
  if (about_replaced && !reaches_everyone(*previous)) {
    state.stable = previous->stable;
    state.stable_signature_folder = previous->stable_signature_folder;
    state.held = previous->held;
    state.held.push_back(replaced.sha1);
  }
  std::erase(state.held, state.release);
  std::erase(state.held, state.stable);
  if (state.stable == state.release) {
    state.stable.clear();
    state.stable_signature_folder.clear();
  }
  return state;
}

bool reaches_everyone(const RolloutState& state) {
  return state.percent == 100 && !state.halted;
}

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
    if (std::ranges::find(state.held, release_sha1) == state.held.end())
      return RolloutAnswer::Release;
    return holds_release || holds_held ? RolloutAnswer::Current : RolloutAnswer::Stable;
  }
  if (holds_release)
    return RolloutAnswer::Release;
  if (!state.halted && bucket < state.percent)
    return RolloutAnswer::Release;
  if (holds_held)
    return RolloutAnswer::Current;
  return RolloutAnswer::Stable;
}

}  // namespace update_server
