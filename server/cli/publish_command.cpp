/*
 * Runs the publish and prune commands, from their arguments to their exit status. Each reads its
 * options first and stops with status 2 on a usage error, before it touches the folder. The work
 * is done by publish_release or prune_releases, which report lines through a callback. finish then
 * turns the outcome and the URLs into output and a status, and count_the_change comes last, once
 * the command is done with the folder.
 */
#include "server/cli/publish_command.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <string>

#include "base/quoted.h"
#include "server/cli/command_line.h"
#include "server/cli/publish_progress.h"
#include "server/folder/change_count.h"
#include "server/folder/release_folder.h"
#include "server/publish/publisher.h"
#include "server/rollout/rollout_state.h"

namespace update_server {
namespace {

// Printed as it stands by --help. The defaults and limits in it are plain text, so a change to
// default_grace, to the option lists or to what an option accepts has to be made here too.
constexpr std::string_view publish_usage =
    R"(Usage: update-server publish --folder DIR --os OS --file FILE [options]

Publishes FILE as the launcher of the platform OS ("linux", "macos" or "windows", as
bootstraps name theirs) in the release folder DIR, with zstd patches to it from the releases
it replaced. FILE is copied into DIR first; only the copy is hashed, checked and published.

  DIR/OS/<sha1>/<sig>/launcher    the release in a folder named by its SHA-1 and by the SHA-1
                                  of its signature file (<sig>; "unsigned" without one), the
                                  signature beside it as launcher.minisig; the update check's
                                  URL names this one, so no URL ever changes its bytes
  DIR/OS/patches/<from>-<to>.zst  a patch from each of the last 5 releases (DIR/OS/previous),
                                  made by zstd with long-distance matching (level 19 up to
                                  16 MiB, 3 beyond) and checked by applying it as it is made;
                                  kept only when under 60 % of the release
  DIR/OS/.rollout                 the release and the one before it, each with its
                                  signature's folder, the share and the labels
  DIR/OS/launcher                 the release in place, renamed there after its signature
                                  DIR/OS/launcher.minisig, once all the above is written

A check or download never meets a half-published release: until the final renames it finds
the previous release, complete. What the new release no longer needs is retired: answers given
before the renames may still name it, so it stays for the grace period and goes at a later
publish or prune (DIR/OS/.retired records when each was retired). A release already in place
is not published again, but what a run cut short left undone is finished. A run that fails
before the rollout's state is written takes away what it wrote.

Before it writes anything, publish works out the space it may need: the copy of FILE, the copy
of the release it replaces (DIR/OS/previous), and the patches, each under 60 % of FILE, with
one more being made and checked; it refuses when the file system has less free.

Signed releases: the first signed release needs --public-key, the ordered list of the keys
that the bootstraps were built with, and DIR/OS/.public-key keeps that list. From then on every
release is checked with it, and its key weighed as a bootstrap of that list weighs it (a key's
generation is its place on the list): an unsigned release, or one signed by a key that is not
on the list, is refused; so is one of an earlier generation than the release in place's,
whatever its time; one of a later generation passes whatever its time (the recovery from a
leaked key or a signature from the future, docs/keys.md). Within one generation, a signature
made before the release in place's is refused, as players of that one would refuse it. A
signature whose time lies more than 5 minutes ahead of this machine's clock is refused at any
generation: players who installed it would refuse what comes after it.

The folder's list changes with --public-key: a list that adds keys at its end (the successors
made at each rotation) is taken; one that leaves a key out, orders the keys otherwise or puts a
new key before a listed one is refused, since bootstraps weigh a key by its place on their own
list, and publish would take releases that they refuse. --replace-key-list takes it all the
same, for the day the bootstraps players have list those keys in that order.

Each step prints a line. On a terminal, the patch from each release shows what it has gone
through of the new one, the rate and the time left on one line that updates; elsewhere (a log)
a line says when each patch is begun, and its outcome when it is done. The URLs (paths below
the server) that changed are printed, one a line: "added" (new, to fetch ahead into a CDN),
"changed" (mutable names whose bytes changed: purge them), "retired" (to go after the grace
period) and "removed". A run that fails before its release is in place prints no "added" URLs.

Options:
  --folder DIR        the release folder
  --os OS             the platform's folder in it: linux, macos or windows
  --file FILE         the new launcher
  --signature FILE    its minisign signature (default: FILE.minisig when there is one),
                      whose trusted comment names the release: minisign -S ... -t
                      "timestamp:<seconds since 1970><tab>file:launcher<tab>os:OS"
  --public-key FILE   the ordered list of minisign public keys, generation 1 first: the
                      base64 lines of the keys (a .pub file's second line), one a line or
                      separated by spaces as BOOTSTRAP_UPDATE_PUBLIC_KEY has them, lines that
                      begin with "#" or "untrusted comment:" passed over; so .pub files put
                      one after another in generation order are a list, and a single .pub
                      file is a list of one key. Given with the folder's first signed release,
                      or to add keys at the end of the folder's list
  --replace-key-list  with --public-key: the folder's list becomes the list given, whatever
                      it leaves out or reorders; only when the bootstraps that players have
                      list those keys in that order (a list recorded wrongly, a successor
                      replaced after it leaked)
  --rollout PERCENT   offer a new release to PERCENT % of players first (default 100), chosen
                      by their address; the others get the release it replaces, or, with none
                      (a first release), this one too: a player without a launcher always
                      gets one. update-server rollout widens, narrows or halts the share; the
                      release in place published again keeps its own
  --label TEXT        the release's name for people ("1.4.2"): up to 32 letters, digits and
                      . _ + -; shown by publish, status, the server's log and its metrics,
                      never sent to a bootstrap
  --grace SECONDS     how long retired files stay (default: 900, 15 minutes)
  --urls FILE         write the URLs to FILE instead of printing them
  --accept-any-signing-time
                      publish the signature whatever its time (not whatever its key's
                      generation): only to go on after a release was signed in the future
                      by mistake (docs/releasing.md)
  --quiet             print nothing but the URLs (and errors, on standard error)
  --help              show this text
)";

// Also plain text: the 900 seconds here do not follow default_grace by themselves.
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

// Reads a whole number of seconds, zero included, for the --grace of both commands.
std::expected<std::chrono::seconds, std::string> read_seconds(std::string_view text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit, so the end has to be compared too:
  // "15m" parses as 15 but leaves the "m" and is refused. Empty text and a number too large for 64
  // bits come back as errors, and "-5" parses, so the sign needs its own test.
  if (error != std::errc{} || end != text.data() + text.size() || seconds < 0)
    return std::unexpected("--grace takes a number of seconds, not \"" + std::string(text) + "\"");
  return std::chrono::seconds(seconds);
}

void print_line(std::string_view line) {
  // A string_view need not end in a null, so its length goes along as the precision, which printf
  // wants as an int.
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  // Standard output is buffered when it goes to a file or a pipe; the flush lets a reader follow a
  // long run line by line.
  std::fflush(stdout);
}

// The URLs, to the file asked for or printed; then the outcome's exit status.
int finish(const char* command, const std::expected<void, std::string>& done,
           const std::string& urls_file, const PublishedUrls& urls) {
  // Either failure below makes this 1: that of the command itself, or that of writing its URLs.
  // Both can be reported in one run.
  int status = 0;
  if (!done) {
    std::fprintf(stderr, "update-server %s: %s\n", command, done.error().c_str());
    status = 1;
  }
  // Reached after a failure as well, so URLs collected before the run failed are still handed on.
  // An empty urls_file stands for standard output, which makes "--urls=" the same as leaving the
  // option out.
  if (urls_file.empty()) {
    const std::string text = urls.text();
    // Not subject to --quiet: that option silences the progress, while the URLs are the command's
    // result.
    std::fwrite(text.data(), 1, text.size(), stdout);
  } else if (auto written = write_urls(urls_file, urls); !written) {
    // The command's own work is not undone here: a publish that succeeded still exits with 1 when
    // its URL file could not be written.
    std::fprintf(stderr, "update-server %s: %s\n", command, written.error().c_str());
    status = 1;
  }
  return status;
}

// The last step of a publish or prune, whatever came of it: the folder's change count raised,
// for every server to read what the command did before it answers another check.
int count_the_change(const char* command, const std::string& folder_path, int status) {
  // Opened anew from the path. Where that fails there is no count to raise, and the status that
  // finish gave is passed on unchanged.
  const auto folder = ReleaseFolder::open(folder_path);
  if (!folder)
    return status;
  // Raised for a status of 1 too. If it cannot be raised, the command exits with 1 even when its
  // own work succeeded, since running servers would not be told of the change.
  if (auto raised = raise_change_count(folder->root()); !raised) {
    std::fprintf(stderr, "update-server %s: %s\n", command, raised.error().c_str());
    return 1;
  }
  return status;
}

// Both commands return through here before they call publish_release or prune_releases, so status
// 2 means that nothing was attempted, as opposed to 1 for a run that failed.
int usage_error(const char* command, const std::string& error) {
  std::fprintf(stderr, "update-server %s: %s\nTry 'update-server %s --help'.\n", command,
               error.c_str(), command);
  return 2;
}

/// What the publish command was asked, beside the publish itself.
struct PublishCommand {
  // Filled in option by option while the command line is read, then passed whole to
  // publish_release. What was not given keeps the default of PublishOptions.
  PublishOptions options;
  // Empty: the URLs are printed.
  std::string urls_file;
  // Read when the kind of PublishProgress is chosen; finish does not look at it.
  bool quiet = false;
};

// Called by read_command_line for names it has already found in the known options or the flags, so
// an unknown name is not expected here. An option given twice keeps its last value. The final
// branch takes whatever no earlier one matched as --grace: a name added to the known options
// without a branch of its own would set the grace period.
std::expected<void, std::string> take_publish_option(PublishCommand& command, std::string_view name,
                                                     std::string_view value) {
  PublishOptions& options = command.options;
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
    command.urls_file = value;
  else if (name == "--accept-any-signing-time")
    options.accept_any_signing_time = true;
  else if (name == "--replace-key-list")
    options.replace_key_list = true;
  else if (name == "--quiet")
    command.quiet = true;
  else if (name == "--label") {
    // Tested while the options are read, so a bad label is a usage error with status 2 and not a
    // publish that fails halfway.
    if (!is_release_label(value))
      return std::unexpected("--label takes 1 to 32 letters, digits and . _ + -, not " +
                             shared::quoted(value));
    options.label = std::string(value);
  } else if (name == "--rollout") {
    // The share is parsed here for the same reason: publish_release gets a number, not text it
    // would have to refuse.
    const auto percent = read_share_percent(value);
    if (!percent)
      return std::unexpected("--rollout needs a whole number from 0 to 100");
    options.rollout_percent = *percent;
  } else if (auto grace = read_seconds(value); grace)
    options.grace = *grace;
  else
    return std::unexpected(grace.error());
  return {};
}

}  // namespace

// The checks are chained through read: each later one runs only while there is no error yet, so
// the first problem found is the one reported, in one place, and publishing starts only after all
// have passed.
int run_publish_command(std::span<const std::string_view> args) {
  PublishCommand command;
  // A reference, not a copy: the options are still empty here, and the checks below must see what
  // take stores later.
  const PublishOptions& options = command.options;
  // The size has to match the names. A larger one would leave empty entries at the end, and an
  // empty argument would then count as a known option. Each name here also needs its branch in
  // take_publish_option.
  constexpr std::array<std::string_view, 9> known = {"--folder",    "--os",         "--file",
                                                     "--signature", "--public-key", "--grace",
                                                     "--urls",      "--rollout",    "--label"};
  // Listed apart because they take no value: in "--quiet --os linux" the argument after --quiet is
  // the next option, not its value.
  constexpr std::array<std::string_view, 3> flags = {"--accept-any-signing-time",
                                                     "--replace-key-list", "--quiet"};
  const auto take = [&command](std::string_view name, std::string_view value) {
    return take_publish_option(command, name, value);
  };
  auto read = read_command_line(args, known, take, flags);
  // Answered before the check for required options, so "publish --help" works alone. Arguments are
  // read in order, though: "--help --grace x" prints the help, while "--grace x --help" fails at
  // the x with status 2.
  if (read && *read == CommandLine::Help) {
    std::fwrite(publish_usage.data(), 1, publish_usage.size(), stdout);
    return 0;
  }
  // An empty value counts as a missing one, so "--os=" is refused here as well.
  if (read && (options.folder.empty() || options.os.empty() || options.file.empty()))
    read = std::unexpected("--folder, --os and --file are required");
  // Checked after reading, not in take, since the two options may come in either order.
  if (read && options.replace_key_list && !options.public_key_file)
    read = std::unexpected("--replace-key-list needs --public-key FILE, the list to replace with");
  if (!read)
    return usage_error("publish", read.error());
  // --quiet wins over the kind of output. Without it, isatty decides, so that output sent to a
  // file or a pipe gets whole lines and not the escape codes that redraw one.
  PublishProgress shown(stdout, command.quiet             ? PublishOutput::quiet
                                : ::isatty(STDOUT_FILENO) ? PublishOutput::terminal
                                                          : PublishOutput::log);
  // Declared outside the call, so that finish has the URLs whether the publish succeeded or
  // failed.
  PublishedUrls urls;
  // Both callbacks go to the same PublishProgress, which has to know of an unfinished progress
  // line to clear it before the next whole line is printed.
  const auto published = publish_release(
      options, [&](std::string_view line) { shown.line(line); }, urls,
      [&](const PatchProgress& progress) { shown.patch(progress); });
  // finish is an argument, so it runs first: the errors and URLs are out before the count is
  // raised, and its status is what count_the_change passes on or replaces with 1.
  return count_the_change("publish", options.folder,
                          finish("publish", published, command.urls_file, urls));
}

// Follows the same order as run_publish_command, with fewer options: no key, signature or share is
// read, and no progress line is drawn.
int run_prune_command(std::span<const std::string_view> args) {
  std::string folder, os, urls_file;
  // Kept unless --grace replaces it.
  std::chrono::seconds grace = default_grace;
  // As for publish, the size must match the names, and each name needs a branch in take.
  constexpr std::array<std::string_view, 4> known = {"--folder", "--os", "--grace", "--urls"};
  // The return type is written out because the two returns, an empty {} and std::unexpected, would
  // not let the compiler deduce one.
  const auto take = [&](std::string_view name,
                        std::string_view value) -> std::expected<void, std::string> {
    // As in take_publish_option, the last branch stands for --grace without naming it, so a new
    // option has to be tested before it.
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
  // No flags are passed, so "--quiet" is an unknown option to prune.
  auto read = read_command_line(args, known, take);
  if (read && *read == CommandLine::Help) {
    std::fwrite(prune_usage.data(), 1, prune_usage.size(), stdout);
    return 0;
  }
  // Empty values are refused like missing ones, before prune_releases is given a folder or
  // platform to remove files from.
  if (read && (folder.empty() || os.empty()))
    read = std::unexpected("--folder and --os are required");
  if (!read)
    return usage_error("prune", read.error());
  PublishedUrls urls;
  // print_line is enough as the report: prune has no progress line that would have to be cleared
  // first.
  const auto pruned = prune_releases(folder, os, grace, print_line, urls);
  // The same order as for publish: the outcome and URLs first, then the change count, also after a
  // prune that failed.
  return count_the_change("prune", folder, finish("prune", pruned, urls_file, urls));
}

}  // namespace update_server
