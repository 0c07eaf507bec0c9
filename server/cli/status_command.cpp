/*
 * Answers one status command: run_status_command reads the options, asks folder_status for the
 * platforms and prints them in one go, as text or as one JSON object. Both forms are built from
 * the same PlatformStatus values by two parallel sets of functions, one under text_of and one
 * under json_of, so a new field needs a place in each to show in both. Nothing reaches standard
 * output until all the platforms have been turned into one string; errors go to standard error
 * with their own exit status. The grace period only dates the removal of retired files, and
 * nothing here removes them.
 */
#include "server/cli/status_command.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json_string.h"
#include "base/utc_time.h"
#include "server/cli/command_line.h"
#include "server/publish/folder_status.h"
#include "server/publish/publisher.h"

namespace update_server {
namespace {

constexpr std::string_view status_usage =
    R"(Usage: update-server status --folder DIR [--os OS] [--grace SECONDS] [--json]

Shows what the release folder DIR serves, for each platform (or OS alone: linux, macos or
windows): the release in place, by its label and SHA-1, when and with which key it was signed,
and that key's generation; the folder's list of keys (DIR/OS/.public-key), each key id with
its generation; its rollout, the share or the halt and the stable release the others
get; the releases with a patch to it; the files retired, with when a publish or prune removes
them; and the disk the platform's files take, with what is free.

Options:
  --folder DIR        the release folder
  --os OS             one platform only
  --grace SECONDS     the grace period the retired files are removed after (default: 900)
  --json              the same as one JSON object, for scripts
  --help              show this text
)";

struct StatusOptions {
  std::string folder;
  std::optional<std::string> os;
  // The help text writes this default out as 900, so the two have to change together.
  std::chrono::seconds grace = default_grace;
  bool json = false;
};

// Cuts to tenths in whole numbers and does not round up: 1572864 bytes give 15 tenths, "1.5 MiB",
// while 1048575 bytes give 9 tenths, "0.9 MiB".
std::string mib(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

std::string named(const PlatformStatus::Named& release) {
  return release.label.empty() ? release.sha1 : release.label + " (" + release.sha1 + ")";
}

std::string release_lines(const PlatformStatus& platform) {
  if (!platform.release)
    return "  release   none in place\n";
  const auto& release = *platform.release;
  std::string text = "  release   " + named(release.release) + ", " + std::to_string(release.size) +
                     " bytes, " + release.path + "\n";
  text += "  signed    ";
  // An empty key id marks an unsigned release; its time and generation are then left out.
  if (release.signed_by.empty())
    return text + "no\n";
  text += (release.signed_at ? shared::utc_time_text(*release.signed_at) : "at no stated time") +
          " by key " + release.signed_by;
  // Generations count from 1, so 0 means that the signing key has no place on the list. Where the
  // folder keeps no list there is nothing to compare with, and key_lines says that by itself.
  if (release.signed_generation > 0)
    text += ", generation " + std::to_string(release.signed_generation) + " on the folder's list";
  else if (!platform.keys.empty())
    text += ", which is not on the folder's list";
  return text + "\n";
}

// The folder's list of keys, a line for each generation.
std::string key_lines(const PlatformStatus& platform) {
  if (platform.keys.empty())
    return "  key       none: the folder keeps no list of keys\n";
  std::string text;
  // The generation is the place in the list plus one, so keys[0] is generation 1; json_of numbers
  // them the same way.
  for (std::size_t i = 0; i < platform.keys.size(); ++i)
    text += "  key       generation " + std::to_string(i + 1) + ": key " + platform.keys[i] + "\n";
  return text;
}

std::string rollout_line(const PlatformStatus& platform) {
  // No rollout and a rollout at 100 % without a halt read the same to a person; json_rollout still
  // tells them apart, as null and an object. With no release in place the line is left out, since
  // release_lines has said so already.
  if (!platform.rollout || (platform.rollout->percent == 100 && !platform.rollout->halted))
    return platform.release ? "  rollout   every player\n" : "";
  const auto& rollout = *platform.rollout;
  // A halt at 100 % gets here too and is shown as "100 % of players, halted".
  std::string text = "  rollout   " + std::to_string(rollout.percent) + " % of players" +
                     (rollout.halted ? ", halted" : "") + "; the others get " +
                     (rollout.stable ? named(*rollout.stable) : "it too (no release before it)");
  for (const auto& held : rollout.held)
    text += "; the players of " + held + " keep it";
  return text + "\n";
}

std::string text_of(const PlatformStatus& platform, std::chrono::seconds grace) {
  std::string text =
      platform.os + "\n" + release_lines(platform) + key_lines(platform) + rollout_line(platform);
  for (const auto& patch : platform.patches) {
    // A base without a patch is still listed, so that it can be told from a release that is no
    // base at all.
    text += "  base      " + patch.from +
            (patch.size ? ", a patch of " + std::to_string(*patch.size) + " bytes\n"
                        : ", no patch (not worth it)\n");
  }
  for (const auto& retired : platform.retired) {
    // The removal time is the time of retiring plus the grace: with --grace 900, a file retired at
    // second 1000 goes after second 1900. json_of gives the same two times as plain numbers.
    text += "  retired   " + retired.path + ", since " +
            shared::utc_time_text(static_cast<std::uint64_t>(retired.since)) + ", goes after " +
            shared::utc_time_text(static_cast<std::uint64_t>(retired.since + grace.count())) + "\n";
  }
  return text + "  disk      " + mib(platform.disk_used) + " used, " + mib(platform.disk_free) +
         " free\n";
}

// Writes neither comma nor braces, so each caller places its own. Names and values go through
// write_json_string because a label or a path may hold characters that JSON needs escaped.
void json_field(std::string& out, std::string_view name, std::string_view text) {
  shared::write_json_string(out, name);
  out += ':';
  shared::write_json_string(out, text);
}

std::string json_named(const PlatformStatus::Named& release) {
  std::string out = "{";
  json_field(out, "sha1", release.sha1);
  out += ',';
  shared::write_json_string(out, "label");
  out += ':';
  // A missing label is null and not an empty string, so a script has one clear test for it.
  if (release.label.empty())
    out += "null";
  else
    shared::write_json_string(out, release.label);
  return out + "}";
}

std::string json_release(const PlatformStatus& platform) {
  if (!platform.release)
    return "null";
  const auto& release = *platform.release;
  std::string out = json_named(release.release);
  // Takes off the closing brace of json_named, so that the fields below join sha1 and label in the
  // same object; the return closes it again. This relies on json_named ending in "}".
  out.pop_back();
  out += ",\"size\":" + std::to_string(release.size) + ",";
  json_field(out, "path", release.path);
  // What is unknown stays in the object as null, so a script finds the same fields whether the
  // release is signed or not.
  out += ",\"signed_at\":" + (release.signed_at ? std::to_string(*release.signed_at) : "null");
  out += ",\"signed_by\":";
  if (release.signed_by.empty())
    out += "null";
  else
    shared::write_json_string(out, release.signed_by);
  out += ",\"signed_generation\":" +
         (release.signed_generation > 0 ? std::to_string(release.signed_generation) : "null");
  return out + "}";
}

std::string json_rollout(const PlatformStatus& platform) {
  if (!platform.rollout)
    return "null";
  const auto& rollout = *platform.rollout;
  std::string out = "{\"percent\":" + std::to_string(rollout.percent) +
                    ",\"halted\":" + (rollout.halted ? "true" : "false") +
                    ",\"stable\":" + (rollout.stable ? json_named(*rollout.stable) : "null") +
                    ",\"held\":[";
  // Each item brings its own comma, and the last comma is taken off after the loop. An empty list
  // leaves "[" at the end, so nothing is cut then; the arrays in json_of are closed the same way.
  for (const auto& held : rollout.held) {
    shared::write_json_string(out, held);
    out += ',';
  }
  if (out.back() == ',')
    out.pop_back();
  return out + "]}";
}

std::string json_of(const PlatformStatus& platform, std::chrono::seconds grace) {
  std::string out = "{";
  json_field(out, "os", platform.os);
  out += ",\"release\":" + json_release(platform) + ",\"keys\":[";
  for (std::size_t i = 0; i < platform.keys.size(); ++i) {
    out += "{\"generation\":" + std::to_string(i + 1) + ",";
    json_field(out, "key_id", platform.keys[i]);
    out += "},";
  }
  if (out.back() == ',')
    out.pop_back();
  out += "],\"rollout\":" + json_rollout(platform) + ",\"patches\":[";
  for (const auto& patch : platform.patches) {
    out += "{";
    json_field(out, "from", patch.from);
    out += ",\"size\":" + (patch.size ? std::to_string(*patch.size) : "null") + "},";
  }
  if (out.back() == ',')
    out.pop_back();
  out += "],\"retired\":[";
  for (const auto& retired : platform.retired) {
    out += "{";
    json_field(out, "path", retired.path);
    out += ",\"since\":" + std::to_string(retired.since) +
           ",\"goes_after\":" + std::to_string(retired.since + grace.count()) + "},";
  }
  if (out.back() == ',')
    out.pop_back();
  return out + "],\"disk_used\":" + std::to_string(platform.disk_used) +
         ",\"disk_free\":" + std::to_string(platform.disk_free) + "}";
}

// read_command_line splits the arguments and hands the options to take, which fills in options;
// they are complete only when the result is CommandLine::Options.
std::expected<CommandLine, std::string> read_status_options(std::span<const std::string_view> args,
                                                            StatusOptions& options) {
  constexpr std::array<std::string_view, 3> known = {"--folder", "--os", "--grace"};
  constexpr std::array<std::string_view, 1> flags = {"--json"};
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    if (name == "--folder") {
      options.folder = value;
    } else if (name == "--os") {
      options.os = std::string(value);
    } else if (name == "--json") {
      options.json = true;
    } else {
      // Only --grace is left for this branch. Another name added to known or flags needs a branch
      // of its own above, or its value would be read as seconds.
      std::int64_t seconds = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // from_chars stops without an error at the first character it cannot use, so the end is
      // compared too: "15m" reads as 15 but stops before the m. An empty value, "-5" and a number
      // too large for 64 bits are refused as well.
      if (error != std::errc{} || end != value.data() + value.size() || seconds < 0)
        return std::unexpected("--grace takes a number of seconds, not \"" + std::string(value) +
                               "\"");
      options.grace = std::chrono::seconds(seconds);
    }
    return {};
  };
  auto read = read_command_line(args, known, take, flags);
  // Asked only when the options are to be used, so that --help works without a folder.
  if (read && *read == CommandLine::Options && options.folder.empty())
    return std::unexpected("--folder is required");
  return read;
}

}  // namespace

int run_status_command(std::span<const std::string_view> args) {
  StatusOptions options;
  const auto read = read_status_options(args, options);
  if (read && *read == CommandLine::Help) {
    std::fwrite(status_usage.data(), 1, status_usage.size(), stdout);
    return 0;
  }
  if (!read) {
    std::fprintf(stderr, "update-server status: %s\nTry 'update-server status --help'.\n",
                 read.error().c_str());
    return 2;
  }
  const auto platforms = folder_status(options.folder, options.os);
  if (!platforms) {
    std::fprintf(stderr, "update-server status: %s\n", platforms.error().c_str());
    return 1;
  }
  std::string out = options.json ? "{\"platforms\":[" : "";
  for (const PlatformStatus& platform : *platforms)
    out += options.json ? json_of(platform, options.grace) + "," : text_of(platform, options.grace);
  // With no platform at all the JSON form is still a whole object with an empty array, where the
  // text form prints a sentence instead.
  if (options.json) {
    if (out.back() == ',')
      out.pop_back();
    out += "]}\n";
  } else if (platforms->empty()) {
    out = "no platform folder: nothing is published in " + options.folder + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace update_server
