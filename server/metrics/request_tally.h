#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/folder/file_role.h"

namespace update_server {

/// What an update check came to.
enum class CheckOutcome { Current, FullRelease, PatchOffered, NoRelease, Refused };

/// Why a request was refused, one name each in the metrics.
enum class RefusalCause {
  InvalidCheck,         // 400: a check's body that is no check
  BadRequest,           // 400: a request that could not be read
  InvalidPath,          // 400: a file path with an empty, "." or ".." segment
  OutsideFolder,        // 403
  NotFound,             // 404
  MethodNotAllowed,     // 405
  Timeout,              // 408
  PreconditionFailed,   // 412
  TooLarge,             // 413
  TargetTooLong,        // 414
  RangeNotSatisfiable,  // 416
  ServerError,          // 500: the release folder could not be read
  TooManyConnections,   // 503: over the per-address cap
};
inline constexpr std::size_t refusal_cause_count = 13;

/// A SHA-1's 40 lowercase hex digits, held without an allocation.
class Sha1Digits {
 public:
  Sha1Digits() = default;
  /// sha1 is 40 digits; a longer text is cut, a shorter one filled with zeros.
  explicit Sha1Digits(std::string_view sha1) {
    std::ranges::copy(sha1.substr(0, sizeof digits_), digits_);
  }
  std::string_view text() const { return {digits_, sizeof digits_}; }
  auto operator<=>(const Sha1Digits&) const = default;

 private:
  // A plain array: its comparison is the language's own, where a library may have none.
  char digits_[40] = {};
};

/// An installed file's version as the metrics count it: a release the folder holds, by its
/// SHA-1, another, or none.
struct CountedVersion {
  enum class Kind { None, Other, Release };
  Kind kind = Kind::None;
  Sha1Digits sha1;  // of a Release

  static CountedVersion release(std::string_view sha1) { return {Kind::Release, Sha1Digits(sha1)}; }
  /// "none", "other" or the SHA-1.
  std::string_view text() const {
    return kind == Kind::Release ? sha1.text() : kind == Kind::None ? "none" : "other";
  }
  auto operator<=>(const CountedVersion&) const = default;
};

/// The installed file a check names.
enum class InstalledFile { Launcher, Bootstrap };

/// What answering one request adds to the metrics. It is counted once the answer is final, so
/// that an answer dropped to be made again (one that waited for a release being read) counts
/// nothing, and the one given counts once.
struct RequestTally {
  struct Check {
    std::string os;  // as the check named it; empty for a body that is no check
    CheckOutcome outcome = CheckOutcome::Refused;
    std::chrono::nanoseconds took{0};
  };
  /// The versions the check says are installed, as counted, and the player who sent it
  /// (player_hash of its address).
  struct Installed {
    CountedVersion launcher;
    CountedVersion bootstrap;
    std::uint64_t player = 0;
  };
  struct File {
    FileRole::Kind kind = FileRole::Kind::Release;
    std::uint64_t bytes = 0;  // of the answer's body (0 for HEAD)
    bool not_modified = false;
  };

  /// The answer's HTTP status; 0 where no answer was given.
  int status = 0;
  std::optional<RefusalCause> refusal;
  std::optional<Check> check;
  std::optional<Installed> installed;
  /// The launcher release a launcher check's answer offered, whole or as a patch.
  std::optional<Sha1Digits> offered;
  std::optional<File> file;
};

}  // namespace update_server
