#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/folder/file_role.h"
#include "server/metrics/request_tally.h"

namespace prometheus {
struct MetricFamily;
}

namespace update_server {

/// The counters and the check latency of one server, in Prometheus's text format. Every label
/// takes a bounded set of values: the platforms the folder can hold, fixed outcome, kind and
/// cause names, and for the installed versions the SHA-1s of releases the folder keeps (at
/// most max_versions_per_file for each platform and file), the rest counted as "other".
/// Safe to use from many threads: each counts into a part of its own, so that the serving
/// threads never wait for one another to count; the text adds the parts up.
class ServerMetrics {
 public:
  static constexpr std::size_t max_versions_per_file = 16;

  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  /// All that one request adds, once its answer is final.
  void count(const RequestTally& tally);

  void count_check(std::string_view os, CheckOutcome outcome, std::chrono::nanoseconds took);
  /// version: a SHA-1 of a release the folder keeps, "other", or "none" (nothing installed).
  void count_installed(std::string_view os, InstalledFile file, std::string_view version);
  /// A file answer of bytes body bytes (0 for HEAD).
  void count_file(FileRole::Kind kind, std::uint64_t bytes);
  void count_not_modified(FileRole::Kind kind);
  void count_refusal(RefusalCause cause);
  void count_rollout(const RolloutCheck& check);

  /// The exposition: "# HELP", "# TYPE" and a line per series.
  std::string text() const;

 private:
  struct Part;
  struct Totals;

  /// The parts added up.
  Totals add_up() const;
  void add_rollout_families(const Totals& totals,
                            std::vector<prometheus::MetricFamily>& families) const;
  /// The calling thread's part.
  Part& part();
  /// The version as counted: itself while the bound allows, else "other".
  std::string admitted_version(std::size_t os, std::size_t file, std::string_view version);
  /// The same for a release label of the rollout series, with a bound of its own.
  std::string admitted(const std::string& prefix, std::string_view version);

  const std::uint64_t id_;
  mutable std::mutex parts_guard_;  // over parts_
  std::vector<std::unique_ptr<Part>> parts_;
  std::mutex versions_guard_;  // over admitted_
  std::set<std::string, std::less<>> admitted_;
  mutable std::mutex shares_guard_;  // over shares_ and labels_
  // The latest share seen of each release, by "<os> <release>".
  std::map<std::string, std::pair<int, bool>, std::less<>> shares_;
  // The vendor's label of each release that has one, by "<os> <release>": a label of the
  // rollout series beside the SHA-1.
  std::map<std::string, std::string, std::less<>> labels_;
};

}  // namespace update_server
