#pragma once

#include <optional>
#include <string_view>

#include "server/catalog/release_catalog.h"
#include "server/rollout/rollout_file.h"
#include "wire/update_request.h"
#include "wire/update_response.h"

namespace update_server {

/// What deciding an answer found besides the answer, for the log and the metrics.
struct CheckFindings {
  /// The release file the installed one was compared with; nothing when the platform has none.
  std::optional<Release> release;
  /// Whether the answer offers that release, and the share of players it is rolled out to
  /// (100 without a rollout).
  bool offers_release = false;
  int rollout_percent = 100;
  bool rollout_halted = false;
  /// The labels the rollout's state gives the launcher in place and the release offered, for
  /// people to read (empty: none); never part of the answer.
  std::string release_label;
  std::string offered_label;
};

/// What a check is answered from: the release files, their rollouts (none: no rollouts) and
/// the client's address, which decides its share of a rollout.
struct CheckSources {
  ReleaseCatalog& catalog;
  RolloutStates* rollouts = nullptr;
  std::string_view client_ip;
};

/// Decides the answer to an update check. The caller gets the release file it asked about
/// (<os>/launcher, or <os>/bootstrap when the launcher asks) unless the SHA-1 it posted for
/// its installed file is the release's; no release for its platform means no update.
/// A launcher published by the publish command is named by its SHA-1 and may come with a
/// patch. A launcher under a rollout goes only to its share of players (by the client's
/// address); the others are answered as if the release it replaced were current.
/// base_url is where the files are served, without a trailing slash. BeingRead: a file the
/// answer needs is still being read, and the check is to be answered again shortly.
[[nodiscard]] CatalogResult<shared::UpdateResponse> decide_update(
    const CheckSources& sources, const shared::UpdateRequest& request, std::string_view base_url,
    CheckFindings* findings = nullptr);

}  // namespace update_server
