#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/metrics/folder_state.h"
#include "server/metrics/player_sketch.h"
#include "server/metrics/recent_offers.h"
#include "server/metrics/release_series.h"
#include "server/metrics/request_tally.h"

namespace update_server {

/// The counters, the check latency and the players of one server, in Prometheus's text format.
/// Every label takes a bounded set of values: the platforms a check can name, fixed outcome,
/// kind, cause and role names, and for the releases those the folder holds now, with every
/// other installed one counted as "other"; a release the folder no longer holds has no series.
/// Safe to use from many threads: each counts into a part of its own, so that the serving
/// threads never wait for one another to count, but for the players' sketches and the memory
/// of offers, which they share.
class ServerMetrics {
 public:
  ServerMetrics();
  ~ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  /// All that one request adds, once its answer is final.
  void count(const RequestTally& tally);

  /// The exposition ("# HELP", "# TYPE" and a line per series), its release series by what the
  /// folder holds now.
  std::string text(const FolderState& folder);

 private:
  struct Part;
  struct Totals;

  /// The calling thread's part.
  Part& part();
  void count_check(Part& mine, const RequestTally::Check& check);
  void count_player(Part& mine, std::size_t os, const RequestTally::Installed& installed,
                    const std::optional<Sha1Digits>& offered);
  PlayerSketch& sketch(Part& mine, const VersionKey& key);
  /// The parts added up, each of what the folder no longer holds let go first.
  Totals add_up(const FolderState& folder);

  const std::uint64_t id_;
  mutable std::mutex parts_guard_;  // over parts_
  std::vector<std::unique_ptr<Part>> parts_;
  std::mutex sketches_guard_;  // over sketches_
  std::map<VersionKey, std::shared_ptr<PlayerSketch>> sketches_;
  RecentOffers recent_offers_;
};

}  // namespace update_server
