#pragma once

#include <string_view>

#include "server/catalog/release_lookup.h"
#include "wire/update_request.h"
#include "wire/update_response.h"

namespace update_server {

/// What deciding an answer found besides the answer, for the log and the metrics.
struct CheckFindings {
  /// The release file the installed one was compared with; null when the platform has none.
  /// It lives as long as the lookup the answer was decided from.
  const Release* release = nullptr;
  /// Whether the answer offers that release, and the share of players it is rolled out to
  /// (100 without a rollout).
  bool offers_release = false;
  int rollout_percent = 100;
  bool rollout_halted = false;
  /// The labels the rollout's state gives the launcher in place and the release offered, for
  /// people to read (empty: none); never part of the answer. Views into the lookup's state.
  std::string_view release_label;
  std::string_view offered_label;
  /// The SHA-1 of the release the answer offers (the one in place or a rollout's stable one);
  /// empty when it offers none. It lives as long as the lookup.
  std::string_view offered;
};

/// What a check is answered from: the folder's files and rollouts, and the client's address,
/// which decides its share of a rollout.
struct CheckSources {
  ReleaseLookup& lookup;
  std::string_view client_ip;
};

/// The answer a decision fills in. A serving thread keeps one from check to check, so that its
/// texts reuse their room.
class DecidedAnswer {
 public:
  const shared::UpdateResponse& response() const { return response_; }
  /// No update: an empty URL, no patch.
  void clear();
  /// Offers the file at url of len bytes, without a patch.
  void offer(std::string_view files_url, std::string_view relative_path, std::uint64_t len);
  /// Adds the patch member.
  void add_patch(std::string_view files_url, std::string_view relative_path, std::uint64_t len,
                 std::string_view from, std::string_view sha1);

 private:
  shared::UpdateResponse response_;
  // The patch member's room while the answer has none.
  shared::UpdatePatch spare_patch_;
};

/// Decides the answer to an update check. The caller gets the release file it asked about
/// (<os>/launcher, or <os>/bootstrap when the launcher asks) unless the SHA-1 it posted for
/// its installed file is the release's; no release for its platform means no update.
/// A launcher published by the publish command is named by its SHA-1 and may come with a
/// patch. A launcher under a rollout goes only to its share of players (by the client's
/// address); the others are answered as if the release it replaced were current.
/// files_url is where the folder's files are served: the base URL and "/releases/". BeingRead:
/// a file the answer needs is still being read, and the check is to be answered again shortly.
[[nodiscard]] CatalogResult<void> decide_update(const CheckSources& sources,
                                                const shared::UpdateRequest& request,
                                                std::string_view files_url, DecidedAnswer& answer,
                                                CheckFindings* findings = nullptr);

}  // namespace update_server
