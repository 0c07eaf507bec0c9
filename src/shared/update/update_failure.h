#pragma once

#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/instance_lock.h"

namespace shared {

/// Why the update procedure did not end in a current launcher: what kind of failure, so that
/// the program can choose what the player sees, and where it arose.
struct UpdateFailure {
  enum class Kind {
    NoConnection,          // neither endpoint could be asked; detail: the fallback's error
    BadAnswer,             // the fallback's answer was none; detail: why
    DownloadFailed,        // every try failed; detail: the path the release was to go to
    DownloadingElsewhere,  // another process holds the download lock
    LauncherRunning,       // another process holds the launcher lock
    Unexpected,            // a failure the player cannot act on; detail: its description
  };

  Kind kind;
  std::string detail;
  std::source_location where;
  /// The download lock of a failed download: held until the failure has been shown, so that
  /// no other bootstrap starts a download while the player reads of this one.
  std::optional<InstanceLock> download_lock = std::nullopt;

  static UpdateFailure of(Kind kind, std::string detail = {},
                          std::source_location where = std::source_location::current()) {
    return {kind, std::move(detail), where};
  }

  /// An unexpected failure: the text, ": " and the error's description.
  template <class E>
  static UpdateFailure unexpected(std::string_view text, const E& error,
                                  std::source_location where = std::source_location::current()) {
    return {Kind::Unexpected, std::string(text) + ": " + describe(error), where};
  }
};

template <class T = void>
using UpdateResult = std::expected<T, UpdateFailure>;

}  // namespace shared
