/*
 * Makes the patches that lead from kept previous releases to a new one. build_patches picks the
 * bases and takes them one after another; for each, build_patch maps the old file, has the patch
 * written and checked under a temporary name, and renames it to its final name only if it
 * succeeded within the size limit. A patch that grows too large is a normal outcome that is
 * reported, while a failure ends the whole run of patches.
 */
#include "server/publish/release_patches.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/mapped_file.h"
#include "base/quoted.h"
#include "base/system.h"
#include "server/folder/file_into_place.h"
#include "server/folder/release_layout.h"
#include "server/publish/patch_builder.h"
#include "server/publish/publish_io.h"
#include "server/publish/release_pruning.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;
using Report = std::function<void(std::string_view)>;

// A patch is worth its request only when it saves a good part of the full file.
constexpr std::uint64_t kept_patch_percent = 60;

// Whole-number arithmetic that cuts off rather than rounds: 1234 of 10000 gives 123 tenths, shown
// as "12.3 %". An empty whole gives "0.0 %" instead of a division by zero.
std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  const std::uint64_t tenths = whole == 0 ? 0 : part * 1000 / whole;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

// The steady clock keeps a change of the system time out of the figure. 2345 ms becomes 23 tenths,
// shown as "2.3 s".
std::string seconds_since(std::chrono::steady_clock::time_point start) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count() /
                      100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Writes the patch into temporary, checked as it is made: its size, or none when it grew beyond
// most and was stopped. The file is made new, never through what was left at its name.
std::expected<std::optional<std::uint64_t>, std::string> write_checked_patch(
    const shared::MappedFile& base, const shared::MappedFile& release, const std::string& temporary,
    std::uint64_t most, const PatchSteps& steps) {
  const auto failed = [&temporary](const shared::IoError& error) {
    return Unexpected(shared::quoted(temporary) + ": " + error.reason());
  };
  if (auto removed = shared::sys::remove_if_present(temporary); !removed)
    return failed(removed.error());
  auto patch = shared::sys::create_new(temporary, 0644);
  if (!patch)
    return failed(patch.error());
  // Tells the start of this patch before any of it is built, so progress moves on to the new base
  // at once.
  steps(0);
  auto built = build_checked_zstd_patch(base, release, *patch, most, steps);
  // Both a failure and a patch stopped for its size leave here with the temporary file still on
  // disk; build_patch removes it.
  if (!built || !*built)
    return built;
  // The size is returned only once the sync and the close have both succeeded, so a write error
  // that shows up this late still keeps the patch from being renamed into place. The close is
  // skipped after a failed sync, whose error is the one told.
  shared::IoResult<void> done = shared::sys::sync(*patch);
  if (done)
    done = patch->close();
  if (!done)
    return failed(done.error());
  return built;
}

// The patch from one previous release to the new one, built, applied to check it, and
// renamed into place only when it is small enough to be worth it. One already there, renamed
// there whole by an earlier run, is kept as it is: its URL keeps its bytes.
std::expected<void, std::string> build_patch(const std::string& root, const std::string& os,
                                             const std::string& base_sha1,
                                             const NewRelease& release, const Report& report,
                                             const PatchProgressReport& progress,
                                             PublishedUrls& urls) {
  const std::string relative = patch_path(os, base_sha1, release.copy.sha1());
  const std::string path = root + "/" + relative;
  const auto there = is_present(path);
  if (!there)
    return Unexpected(there.error());
  // The name holds the SHA-1 of both ends, so a file found here is the patch for this very pair.
  // It is not listed among the added URLs, since this run did not make it.
  if (*there) {
    report("patch from " + base_sha1 + ": in place");
    return {};
  }
  const std::string base_path = root + "/" + previous_folder(os) + "/" + base_sha1;
  auto base_file = shared::sys::open_read(base_path);
  if (!base_file)
    return Unexpected(
        io_failure("previous release " + shared::quoted(base_path), base_file.error()));
  auto base = shared::MappedFile::map(*base_file);
  if (!base)
    return Unexpected(io_failure("previous release " + shared::quoted(base_path), base.error()));
  const std::uint64_t release_size = release.copy.bytes().size();
  const auto started = std::chrono::steady_clock::now();
  const std::string temporary = temporary_beside(path);
  // The result has three states: an error, an empty optional for a patch stopped at the limit, or
  // the size of a finished patch. The lines below test the outer and the inner value separately
  // for that reason.
  const auto size = write_checked_patch(*base, release.copy.mapped(), temporary,
                                        most_patch_size(release_size), [&](std::uint64_t done) {
                                          progress({base_sha1, done, release_size});
                                        });
  shared::IoResult<void> renamed;
  if (size && *size)
    renamed = shared::sys::rename(temporary, path);
  // Clears the temporary file on every path that did not rename it. The result is ignored so that
  // the first error is the one reported.
  if (!size || !*size || !renamed)
    (void)shared::sys::remove_file(temporary);
  if (!size)
    return Unexpected("patch from " + base_sha1 + ": " + size.error());
  if (!renamed)
    return Unexpected("patch from " + base_sha1 + ": renaming it to " + shared::quoted(path) +
                      ": " + renamed.error().reason());
  if (!*size) {
    report("no patch from " + base_sha1 + ": over " +
           std::to_string(most_patch_size(release_size)) + " bytes, not under " +
           std::to_string(kept_patch_percent) + " % of the release");
    return {};
  }
  report("patch from " + base_sha1 + ": " + std::to_string(**size) + " bytes, " +
         percent_text(**size, release_size) + " of the release, made and checked in " +
         seconds_since(started));
  urls.added.push_back(url_path(relative));
  return {};
}

}  // namespace

std::uint64_t most_patch_size(std::uint64_t release_size) {
  // The largest whole number strictly under the percentage: for 1000 bytes, (60000 - 1) / 100 =
  // 599, where 600 would be exactly 60 %. Zero is handled apart because the subtraction would wrap
  // round in unsigned arithmetic.
  return release_size == 0 ? 0 : (release_size * kept_patch_percent - 1) / 100;
}

std::expected<void, std::string> build_patches(const std::string& root, const std::string& os,
                                               const NewRelease& release, const Report& report,
                                               const PatchProgressReport& progress,
                                               PublishedUrls& urls) {
  auto bases = previous_releases(root, os);
  if (!bases)
    return Unexpected(bases.error());
  // An earlier release published again can be among the previous ones, and a patch from it to
  // itself is of no use. It is taken out before the list is cut, or it would use up the place of a
  // real base.
  std::erase(*bases, release.copy.sha1());
  if (bases->size() > kept_previous_releases)
    bases->resize(kept_previous_releases);
  if (!bases->empty()) {
    if (auto made = make_folder(root + "/" + patch_folder(os)); !made)
      return made;
  }
  // The first failure stops the loop. Patches already renamed are not undone here, and a later
  // call that finds them still there skips them.
  for (const auto& base : *bases) {
    if (auto built = build_patch(root, os, base, release, report, progress, urls); !built)
      return built;
  }
  return {};
}

}  // namespace update_server
