#include "server/cli/publish_command.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string>

#include "server/cli/command_line.h"
#include "server/folder/change_count.h"
#include "server/folder/release_folder.h"
#include "server/publish/publisher.h"
#include "server/rollout/rollout_state.h"

namespace update_server {
namespace {

constexpr std::string_view publish_usage =
    R"(Usage: update-server publish --folder DIR --os OS --file FILE [options]

Publishes FILE as the launcher of the platform OS ("linux", "macos", "windows") in the release
folder DIR, with zstd patches to it from the releases it replaced. FILE is copied into DIR
first; only the copy is hashed, checked and published.

  DIR/OS/<sha1>/<sig>/launcher    the release in a folder named by its SHA-1 and by the SHA-1
                                  of its signature file (<sig>; "unsigned" without one), the
                                  signature beside it as launcher.minisig; the update check's
                                  URL names this one, so no URL ever changes its bytes
  DIR/OS/patches/<from>-<to>.zst  a patch from each of the last 5 releases (DIR/OS/previous),
                                  made by zstd at level 19 with a long window and checked by
                                  applying it; kept only when under 60 % of the release
  DIR/OS/launcher                 the release in place, renamed there after its signature
                                  DIR/OS/launcher.minisig, once all the above is written

A check or download never meets a half-published release: until the final renames it finds
the previous release, complete. What the new release no longer needs is retired: answers given
before the renames may still name it, so it stays for the grace period and goes at a later
publish or prune (DIR/OS/.retired records when each was retired). A release already in place
is not published again, but what a run cut short left undone is finished.

The URLs (paths below the server) that changed are printed, one a line: "added" (new, to fetch
ahead into a CDN), "changed" (mutable names whose bytes changed: purge them), "retired" (to go
after the grace period) and "removed".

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
  --grace SECONDS     how long retired files stay (default: 900, 15 minutes)
  --urls FILE         write the URLs to FILE instead of printing them
  --help              show this text
)";

constexpr std::string_view prune_usage =
    R"(Usage: update-server prune --folder DIR --os OS [options]

Removes from the release folder DIR what the launcher in place for OS no longer needs and has
been retired for the grace period, as a publish does at its end: older releases, their folders
and patches, and the release's earlier signatures. What is not retired yet is retired now.

Options:
  --folder DIR        the release folder
  --os OS             the platform's folder in it
  --grace SECONDS     how long retired files stay (default: 900, 15 minutes)
  --urls FILE         write the URLs retired and removed to FILE instead of printing them
  --help              show this text
)";

std::expected<std::chrono::seconds, std::string> read_seconds(std::string_view text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 0)
    return std::unexpected("--grace takes a number of seconds, not \"" + std::string(text) + "\"");
  return std::chrono::seconds(seconds);
}

void print_line(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// The URLs, to the file asked for or printed; then the outcome's exit status.
int finish(const char* command, const std::expected<void, std::string>& done,
           const std::string& urls_file, const PublishedUrls& urls) {
  int status = 0;
  if (!done) {
    std::fprintf(stderr, "update-server %s: %s\n", command, done.error().c_str());
    status = 1;
  }
  if (urls_file.empty()) {
    const std::string text = urls.text();
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else if (auto written = write_urls(urls_file, urls); !written) {
    std::fprintf(stderr, "update-server %s: %s\n", command, written.error().c_str());
    status = 1;
  }
  return status;
}

// The last step of a publish or prune, whatever came of it: the folder's change count raised,
// for every server to read what the command did before it answers another check.
int count_the_change(const char* command, const std::string& folder_path, int status) {
  const auto folder = ReleaseFolder::open(folder_path);
  if (!folder)
    return status;
  if (auto raised = raise_change_count(folder->root()); !raised) {
    std::fprintf(stderr, "update-server %s: %s\n", command, raised.error().c_str());
    return 1;
  }
  return status;
}

int usage_error(const char* command, const std::string& error) {
  std::fprintf(stderr, "update-server %s: %s\nTry 'update-server %s --help'.\n", command,
               error.c_str(), command);
  return 2;
}

}  // namespace

int run_publish_command(std::span<const std::string_view> args) {
  PublishOptions options;
  std::string urls_file;
  constexpr std::array<std::string_view, 8> known = {"--folder",    "--os",         "--file",
                                                     "--signature", "--public-key", "--grace",
                                                     "--urls",      "--rollout"};
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    if (name == "--folder")
      options.folder = value;
    else if (name == "--os")
      options.os = value;
    else if (name == "--file")
      options.file = value;
    else if (name == "--signature")
      options.signature_file = std::string(value);
    else if (name == "--public-key")
      options.public_key_file = std::string(value);
    else if (name == "--urls")
      urls_file = value;
    else if (name == "--rollout") {
      const auto percent = read_share_percent(value);
      if (!percent)
        return std::unexpected("--rollout needs a whole number from 0 to 100");
      options.rollout_percent = *percent;
    } else if (auto grace = read_seconds(value); grace)
      options.grace = *grace;
    else
      return std::unexpected(grace.error());
    return {};
  };
  auto read = read_command_line(args, known, take);
  if (read && *read == CommandLine::Help) {
    std::fwrite(publish_usage.data(), 1, publish_usage.size(), stdout);
    return 0;
  }
  if (read && (options.folder.empty() || options.os.empty() || options.file.empty()))
    read = std::unexpected("--folder, --os and --file are required");
  if (!read)
    return usage_error("publish", read.error());
  PublishedUrls urls;
  const auto published = publish_release(options, print_line, urls);
  return count_the_change("publish", options.folder, finish("publish", published, urls_file, urls));
}

int run_prune_command(std::span<const std::string_view> args) {
  std::string folder, os, urls_file;
  std::chrono::seconds grace = default_grace;
  constexpr std::array<std::string_view, 4> known = {"--folder", "--os", "--grace", "--urls"};
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    if (name == "--folder")
      folder = value;
    else if (name == "--os")
      os = value;
    else if (name == "--urls")
      urls_file = value;
    else if (auto seconds = read_seconds(value); seconds)
      grace = *seconds;
    else
      return std::unexpected(seconds.error());
    return {};
  };
  auto read = read_command_line(args, known, take);
  if (read && *read == CommandLine::Help) {
    std::fwrite(prune_usage.data(), 1, prune_usage.size(), stdout);
    return 0;
  }
  if (read && (folder.empty() || os.empty()))
    read = std::unexpected("--folder and --os are required");
  if (!read)
    return usage_error("prune", read.error());
  PublishedUrls urls;
  const auto pruned = prune_releases(folder, os, grace, print_line, urls);
  return count_the_change("prune", folder, finish("prune", pruned, urls_file, urls));
}

}  // namespace update_server
