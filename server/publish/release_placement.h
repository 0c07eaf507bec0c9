#pragma once

#include <expected>
#include <string>
#include <vector>

#include "server/publish/new_release.h"
#include "server/publish/published_urls.h"

namespace update_server {

/// What a publish wrote that was not there before it, as paths below the release folder, so
/// that a run that fails before its release is on its way to the players leaves nothing.
using WrittenPaths = std::vector<std::string>;

/// Puts the release and its signature in their content-named folder. One that a run cut short
/// put there stays: it was renamed there whole. What is new is added to written.
[[nodiscard]] std::expected<void, std::string> put_under_its_name(const std::string& root,
                                                                  const std::string& os,
                                                                  NewRelease& release,
                                                                  WrittenPaths& written,
                                                                  PublishedUrls& urls);

/// Renames the signature (or, unsigned, takes the old one away), then the release, into place
/// under the mutable names <os>/launcher.minisig and <os>/launcher. Checks never name these for
/// a published release (its state records its signature's folder), but whoever fetches them
/// directly finds a pair again once the launcher is renamed; a launcher that cannot be renamed
/// gets its own signature put back beside it.
[[nodiscard]] std::expected<void, std::string> put_in_place(const std::string& root,
                                                            const std::string& os,
                                                            const NewRelease& release,
                                                            PublishedUrls& urls);

/// Whether the mutable names hold the release (its content-named file) and its signature (none
/// when it has none).
bool mutable_names_hold(const std::string& root, const std::string& os, const NewRelease& release);

/// Removes what a failed run wrote, the newest first; the error names what could not go.
[[nodiscard]] std::expected<void, std::string> remove_written(const std::string& root,
                                                              const WrittenPaths& written);

}  // namespace update_server
