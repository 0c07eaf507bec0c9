/*
 * Runs the publish command: the arguments are gathered into PublishOptions, checked for the
 * required ones and handed to publish_release, whose progress lines go to stdout. Errors go to
 * stderr. The exit status tells the outcomes apart: 0 for a finished publish or the help text, 2
 * for a command line that cannot be used, 1 for a publish that failed.
 */
#include "publish_command.h"

#include <array>
#include <cstdio>
#include <string>

#include "command_line.h"
#include "publisher.h"
#include "rollout_state.h"

namespace update_server {
namespace {

constexpr std::string_view publish_usage =
    R"(Usage: update-server publish --folder DIR --os OS --file FILE [options]

Publishes FILE as the launcher of the platform OS ("linux", "macos", "windows") in the release
folder DIR, with zstd patches to it from the releases it replaced:

  DIR/OS/<sha1>/launcher          the release under its SHA-1, its signature beside it as
                                  launcher.minisig; the update check's URL names this one
  DIR/OS/patches/<from>-<to>.zst  a patch from each of the last 5 releases (DIR/OS/previous),
                                  made by zstd at level 19 with a long window and checked by
                                  applying it; kept only when under 60 % of the release
  DIR/OS/launcher                 the release in place, renamed there after its signature
                                  DIR/OS/launcher.minisig, once all the above is written

A check or download never meets a half-published release: until the final renames it finds
the previous release, complete. What the new release no longer needs goes last.

Options:
  --folder DIR        the release folder
  --os OS             the platform's folder in it
  --file FILE         the new launcher
  --signature FILE    its minisign signature (default: FILE.minisig when there is one),
                      whose trusted comment names the release: minisign -S ... -t
                      "timestamp:<seconds since 1970><tab>file:launcher<tab>os:OS"
  --public-key FILE   a minisign public key: publish only a release whose signature
                      verifies with it
  --rollout PERCENT   offer the release to PERCENT % of players first (default 100), chosen
                      by their address; update-server rollout widens or halts it
  --help              show this text
)";

}  // namespace

// Expects the arguments after the word "publish", which main has already taken off.
int run_publish_command(std::span<const std::string_view> args) {
  PublishOptions options;
  constexpr std::array<std::string_view, 6> known = {"--folder",    "--os",         "--file",
                                                     "--signature", "--public-key", "--rollout"};
  // The last branch takes whatever name the others did not, so an option added to known needs a
  // branch of its own here, or its value ends up as the public key file.
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    if (name == "--folder")
      options.folder = value;
    else if (name == "--os")
      options.os = value;
    else if (name == "--file")
      options.file = value;
    else if (name == "--rollout") {
      const auto percent = read_share_percent(value);
      if (!percent)
        return std::unexpected("--rollout needs a whole number from 0 to 100");
      options.rollout_percent = *percent;
    } else if (name == "--signature")
      options.signature_file = std::string(value);
    else
      options.public_key_file = std::string(value);
    return {};
  };
  auto read = read_command_line(args, known, take);
  // Comes before the check for required options, so --help works alone.
  if (read && *read == CommandLine::Help) {
    // The text holds % signs, which a printf format would read as conversions.
    std::fwrite(publish_usage.data(), 1, publish_usage.size(), stdout);
    return 0;
  }
  // An option given with an empty value counts as missing. The message is put into read, so it is
  // reported with the same hint and status as a parsing error.
  if (read && (options.folder.empty() || options.os.empty() || options.file.empty()))
    read = std::unexpected("--folder, --os and --file are required");
  if (!read) {
    std::fprintf(stderr, "update-server publish: %s\nTry 'update-server publish --help'.\n",
                 read.error().c_str());
    return 2;
  }
  const auto published = publish_release(options, [](std::string_view line) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    // Shows each line at once even when stdout is a pipe, as building the patches can take long.
    std::fflush(stdout);
  });
  if (!published) {
    std::fprintf(stderr, "update-server publish: %s\n", published.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace update_server
