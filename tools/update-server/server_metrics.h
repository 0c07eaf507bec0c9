#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "served_file.h"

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

/// The installed file a check names.
enum class InstalledFile { Launcher, Bootstrap };

/// The counters and the check latency of one server, in Prometheus's text format. Every label
/// takes a bounded set of values: the platforms the folder can hold, fixed outcome, kind and
/// cause names, and for the installed versions the SHA-1s of releases the folder keeps (at
/// most max_versions_per_file for each platform and file), the rest counted as "other".
/// Safe to use from many threads.
class ServerMetrics {
 public:
  static constexpr std::size_t max_versions_per_file = 16;

  ServerMetrics();

  void count_check(std::string_view os, CheckOutcome outcome, std::chrono::nanoseconds took);
  /// version: a SHA-1 of a release the folder keeps, "other", or "none" (nothing installed).
  void count_installed(std::string_view os, InstalledFile file, std::string_view version);
  /// A file answer of bytes body bytes (0 for HEAD).
  void count_file(ServedFile::Kind kind, std::uint64_t bytes);
  void count_not_modified(ServedFile::Kind kind);
  void count_refusal(RefusalCause cause);

  /// The exposition: "# HELP", "# TYPE" and a line per series.
  std::string text() const;

 private:
  static constexpr std::size_t os_count = 5;  // linux, macos, windows, other, none
  static constexpr std::size_t outcome_count = 5;
  static constexpr std::size_t kind_count = 3;

  static std::size_t os_index(std::string_view os);

  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& checks_;
  prometheus::Family<prometheus::Histogram>& check_seconds_;
  prometheus::Family<prometheus::Counter>& files_;
  prometheus::Family<prometheus::Counter>& file_bytes_;
  prometheus::Family<prometheus::Counter>& not_modified_;
  prometheus::Family<prometheus::Counter>& refusals_;
  prometheus::Family<prometheus::Counter>& installed_;
  // Made at the start, so that counting is one addition.
  std::array<std::array<prometheus::Counter*, outcome_count>, os_count> check_counters_{};
  prometheus::Histogram* check_histogram_ = nullptr;
  std::array<prometheus::Counter*, kind_count> file_counters_{};
  std::array<prometheus::Counter*, kind_count> byte_counters_{};
  std::array<prometheus::Counter*, kind_count> not_modified_counters_{};
  std::array<prometheus::Counter*, refusal_cause_count> refusal_counters_{};

  // The installed versions seen, by platform, file and version; under versions_guard_.
  std::mutex versions_guard_;
  std::map<std::string, prometheus::Counter*, std::less<>> versions_;
  std::array<std::array<std::size_t, 2>, os_count> version_counts_{};
};

}  // namespace update_server
