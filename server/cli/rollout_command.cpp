/*
 * Changes the rollout share of the release already in place in a folder. run_rollout_command reads
 * the arguments and checks them, then change_rollout does the work and returns either the line to
 * print or the reason it failed. The stored state is changed only while the publish lock is held,
 * and only if it is about the launcher whose SHA-1 was just computed. The folder's change count is
 * raised after the state is written.
 */
#include "server/cli/rollout_command.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "base/instance_lock.h"
#include "base/quoted.h"
#include "base/sha1.h"
#include "base/system.h"
#include "server/cli/command_line.h"
#include "server/folder/change_count.h"
#include "server/folder/release_folder.h"
#include "server/folder/release_layout.h"
#include "server/rollout/rollout_file.h"

namespace update_server {
namespace {

constexpr std::string_view rollout_usage =
    R"(Usage: update-server rollout --folder DIR --os OS (--percent N | --halt)

Changes the share of players offered the launcher in place of the platform OS in the release
folder DIR, as published with update-server publish --rollout. Every server on the folder
answers by the new share from its next check on.

  --percent N   offer it to N % of players (0 to 100); raising the share keeps every player
                who was offered it before
  --halt        offer it to no player more; those who have it keep it
  --help        show this text
)";

// Once the arguments are checked, exactly one of percent and halt is given; change_rollout reads
// *percent without testing it when halt is false.
struct RolloutOptions {
  std::string folder;
  std::string os;
  std::optional<int> percent;
  bool halt = false;
};

using Unexpected = std::unexpected<std::string>;

// The SHA-1 of the launcher in place, which the state must be about.
std::expected<std::string, std::string> current_sha1(const std::string& root, std::string_view os) {
  const std::string path = root + "/" + current_release_path(os);
  auto file = shared::sys::open_read_no_follow(path);
  if (!file)
    return Unexpected("the launcher in place " + shared::quoted(path) + ": " +
                      file.error().reason());
  auto sha1 = shared::sha1(*file);
  if (!sha1)
    return Unexpected("reading " + shared::quoted(path) + ": " + sha1.error().reason());
  return std::move(*sha1);
}

// Halting keeps the percent, so a state of 25 reads "25 %" while running and "halted at 25 %" once
// halted.
std::string share_text(const RolloutState& state) {
  return state.halted ? "halted at " + std::to_string(state.percent) + " %"
                      : std::to_string(state.percent) + " %";
}

// Each failure before write_rollout_state leaves the stored state as it was. If only
// raise_change_count fails, the new state is already written although an error is returned.
std::expected<std::string, std::string> change_rollout(const RolloutOptions& options) {
  const auto folder = ReleaseFolder::open(options.folder);
  if (!folder)
    return Unexpected(folder.error());
  const std::string& root = folder->root();
  // Checked before the name becomes part of the lock's path and of the release's path.
  if (auto named = check_platform_name(options.os); !named)
    return Unexpected(named.error());
  // A publish under way writes its own state; this one would be lost or be about the old one.
  const std::string lock_path = root + "/" + options.os + "/.publish.lck";
  // Held until the function returns, so that reading, comparing, writing and raising the count are
  // one step to a publish that takes the same lock.
  auto lock = shared::InstanceLock::take(lock_path);
  if (!lock)
    return Unexpected("the publish lock " + shared::quoted(lock_path) + ": " +
                      lock.error().reason());
  if (!lock->single())
    return Unexpected("a release is being published for " + shared::quoted(options.os));
  auto state = read_rollout_state(root, options.os);
  if (!state)
    return Unexpected(state.error());
  const auto sha1 = current_sha1(root, options.os);
  if (!sha1)
    return Unexpected(sha1.error());
  // Refuses both a folder with no state and a state left from another release, as when the
  // launcher file was replaced by hand. The empty case is tested first because the second test
  // reads through it.
  if (!*state || (*state)->release != *sha1)
    return Unexpected("the launcher in place (" + *sha1 +
                      ") was not published with update-server publish; publish it first");
  // A copy, so that the release and the fields not changed here are written back as read, and the
  // old share is still there for the "was" text.
  RolloutState next = **state;
  if (options.halt) {
    next.halted = true;
  } else {
    // A percent also resumes a halted rollout: 50 given to one halted at 25 reports "50 % (was
    // halted at 25 %)".
    next.halted = false;
    next.percent = *options.percent;
  }
  if (auto written = write_rollout_state(root, options.os, next); !written)
    return Unexpected(written.error());
  // Last: every server reads the new state before it answers another check.
  if (auto raised = raise_change_count(root); !raised)
    return Unexpected(raised.error());
  return "rollout of " + next.release + " for " + options.os + ": " + share_text(next) + " (was " +
         share_text(**state) + ")";
}

}  // namespace

int run_rollout_command(std::span<const std::string_view> args) {
  RolloutOptions options;
  constexpr std::array<std::string_view, 3> known = {"--folder", "--os", "--percent"};
  constexpr std::array<std::string_view, 1> flags = {"--halt"};
  // The last branch takes whatever name is left for --halt, so a name added to known or flags
  // needs a branch of its own before it.
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    if (name == "--folder") {
      options.folder = value;
    } else if (name == "--os") {
      options.os = value;
    } else if (name == "--percent") {
      const auto percent = read_share_percent(value);
      if (!percent)
        return Unexpected("--percent needs a whole number from 0 to 100");
      options.percent = *percent;
    } else {
      options.halt = true;
    }
    return {};
  };
  auto read = read_command_line(args, known, take, flags);
  // Answered before the required options are checked, so that --help works alone.
  if (read && *read == CommandLine::Help) {
    std::fwrite(rollout_usage.data(), 1, rollout_usage.size(), stdout);
    return 0;
  }
  if (read && (options.folder.empty() || options.os.empty()))
    read = Unexpected("--folder and --os are required");
  // Equal means both or neither were given: true == true with both, false == false with none. Only
  // one of them alone passes.
  if (read && options.percent.has_value() == options.halt)
    read = Unexpected("give one of --percent N and --halt");
  if (!read) {
    std::fprintf(stderr, "update-server rollout: %s\nTry 'update-server rollout --help'.\n",
                 read.error().c_str());
    return 2;
  }
  const auto changed = change_rollout(options);
  if (!changed) {
    std::fprintf(stderr, "update-server rollout: %s\n", changed.error().c_str());
    return 1;
  }
  std::printf("%s\n", changed->c_str());
  return 0;
}

}  // namespace update_server
