/*
 * Counts requests in per-thread parts and turns their sum into Prometheus text. count() finds the
 * calling thread's part, then adds to arrays of atomics without a lock and to the version maps
 * under that part's guard. text() has add_up() drop the releases the folder no longer holds and
 * add the parts into Totals; the other counts stay in the parts, so their series only grow. Player
 * sketches are shared between parts, because several threads may serve one player and their
 * separate estimates could not simply be added.
 */
#include "server/metrics/server_metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "server/metrics/platform_names.h"
#include "server/metrics/release_series.h"

namespace update_server {
namespace {

// In the order of CheckOutcome, whose value is the index: PatchOffered is 2, "patch_offered".
// Reordering one list alone would mislabel the series and still compile.
constexpr std::array<std::string_view, 5> outcome_names = {
    "current", "full_release", "patch_offered", "no_release", "refused"};
constexpr std::array<std::string_view, 3> kind_names = {"release", "patch", "signature"};
constexpr std::array<std::string_view, 5> status_classes = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// In the order of RefusalCause. A name too many does not compile, but a missing one leaves an
// empty label value at the end.
constexpr std::array<std::string_view, refusal_cause_count> cause_names = {"invalid_check",
                                                                           "bad_request",
                                                                           "invalid_path",
                                                                           "outside_folder",
                                                                           "not_found",
                                                                           "method_not_allowed",
                                                                           "timeout",
                                                                           "precondition_failed",
                                                                           "too_large",
                                                                           "target_too_long",
                                                                           "range_not_satisfiable",
                                                                           "server_error",
                                                                           "too_many_connections"};

// From a tenth of a millisecond, a check answered from memory, to seconds, one that waited
// for a release to be read.
constexpr std::array<double, 15> check_buckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

using Count = std::atomic<std::uint64_t>;

/// Only the owning thread adds; a plain load and store is all it needs.
void add(Count& count, std::uint64_t amount = 1) {
  // With two writers, both could load 7 and store 8, losing one addition. The atomic type is there
  // for read(), which runs on another thread meanwhile.
  count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Relaxed loads give no common moment: a request being counted may show in one counter and not yet
// in the next.
std::uint64_t read(const Count& count) {
  return count.load(std::memory_order_relaxed);
}

// Shared by the whole process, so that part() can tell one instance from another by its id.
std::atomic<std::uint64_t> next_id{0};

}  // namespace

/// What one thread counted. Written by that thread alone, read by text().
struct ServerMetrics::Part {
  std::thread::id owner;
  std::array<std::array<Count, 5>, 5> checks{};  // by os, outcome
  // One slot for each bound and a last one for slower checks. A check lands in a single slot;
  // latency_family() makes them cumulative.
  std::array<Count, check_buckets.size() + 1> check_buckets_hit{};
  Count check_nanoseconds{0};
  std::array<Count, 3> files{};
  std::array<Count, 3> file_bytes{};
  std::array<Count, 3> not_modified{};
  std::array<Count, refusal_cause_count> refusals{};
  std::array<Count, status_classes.size()> answers{};
  std::mutex guard;  // over what follows; its owner is nearly the only one to take it
  std::map<VersionKey, std::uint64_t> installed;
  std::map<OfferKey, OfferCounts> offers;
  // The thread's own way to the shared sketches, so that it takes no shared lock to count.
  std::map<VersionKey, std::shared_ptr<PlayerSketch>> sketches;
};

/// The parts added up.
struct ServerMetrics::Totals {
  std::array<std::array<std::uint64_t, 5>, 5> checks{};
  std::array<std::uint64_t, check_buckets.size() + 1> check_buckets_hit{};
  std::uint64_t check_nanoseconds = 0;
  std::array<std::uint64_t, 3> files{};
  std::array<std::uint64_t, 3> file_bytes{};
  std::array<std::uint64_t, 3> not_modified{};
  std::array<std::uint64_t, refusal_cause_count> refusals{};
  std::array<std::uint64_t, status_classes.size()> answers{};
  ReleaseCounts releases;
};

ServerMetrics::ServerMetrics() : id_(next_id.fetch_add(1)) {}
// Defined here, where Part is complete, as destroying the unique_ptr<Part> elements requires.
ServerMetrics::~ServerMetrics() = default;

// A thread remembers its part for the last instance it counted for, so the lock and the search are
// needed only on its first call or after a change of instance. The cache is matched by id, not by
// address: a new instance may sit where a destroyed one was, and the cached pointer would dangle.
ServerMetrics::Part& ServerMetrics::part() {
  // Ids count up from 0, so this value matches no instance and the null pointer below is not
  // followed.
  thread_local std::uint64_t cached_for = UINT64_MAX;
  thread_local Part* cached = nullptr;
  if (cached_for == id_)
    return *cached;
  const std::lock_guard lock(parts_guard_);
  const auto me = std::this_thread::get_id();
  Part* mine = nullptr;
  for (const auto& part : parts_) {
    if (part->owner == me)
      mine = part.get();
  }
  if (!mine) {
    // Parts are held by pointer, so growing the vector leaves the cached addresses valid. None is
    // removed while the instance lives: what an ended thread counted stays in the totals.
    parts_.push_back(std::make_unique<Part>());
    mine = parts_.back().get();
    mine->owner = me;
  }
  cached_for = id_;
  cached = mine;
  return *mine;
}

void ServerMetrics::count(const RequestTally& tally) {
  Part& mine = part();
  // The index is the hundreds digit less one: 206 gives 1, "2xx". Status 0 must be kept out, as
  // its index of -1 would become a huge unsigned number.
  if (tally.status >= 100 && tally.status < 600)
    add(mine.answers[static_cast<std::size_t>(tally.status / 100 - 1)]);
  if (tally.refusal)
    add(mine.refusals[static_cast<std::size_t>(*tally.refusal)]);
  if (tally.check)
    count_check(mine, *tally.check);
  if (tally.installed)
    count_player(mine, os_index(tally.check ? std::string_view(tally.check->os) : ""),
                 *tally.installed, tally.offered);
  if (tally.file) {
    const auto kind = static_cast<std::size_t>(tally.file->kind);
    // A 304 counts only as not modified, which keeps files and file_bytes to the other answers.
    if (tally.file->not_modified) {
      add(mine.not_modified[kind]);
    } else {
      add(mine.files[kind]);
      add(mine.file_bytes[kind], tally.file->bytes);
    }
  }
}

void ServerMetrics::count_check(Part& mine, const RequestTally::Check& check) {
  add(mine.checks[os_index(check.os)][static_cast<std::size_t>(check.outcome)]);
  const double seconds = std::chrono::duration<double>(check.took).count();
  // Finds the first bound the duration does not exceed, bounds being inclusive as in Prometheus:
  // 0.3 ms passes 0.0001 and 0.00025 and stops at 0.0005, slot 2. Above 5 s the loop ends at the
  // extra slot, 15.
  std::size_t bucket = 0;
  while (bucket < check_buckets.size() && seconds > check_buckets[bucket])
    ++bucket;
  add(mine.check_buckets_hit[bucket]);
  // A negative duration counts as 0; cast to unsigned, it would add a number near 2^64.
  add(mine.check_nanoseconds,
      static_cast<std::uint64_t>(std::max<std::int64_t>(check.took.count(), 0)));
}

void ServerMetrics::count_player(Part& mine, std::size_t os,
                                 const RequestTally::Installed& installed,
                                 const std::optional<Sha1Digits>& offered) {
  const auto now = PlayerSketch::Clock::now();
  const VersionKey launcher{os, InstalledFile::Launcher, installed.launcher};
  // Held to the end, which also keeps the reference from sketch() valid: add_up() needs this guard
  // to drop the entry.
  const std::lock_guard lock(mine.guard);
  ++mine.installed[launcher];
  ++mine.installed[{os, InstalledFile::Bootstrap, installed.bootstrap}];
  sketch(mine, launcher).add(installed.player, now);
  if (offered) {
    OfferCounts& counts = mine.offers[{os, *offered}];
    ++counts.offers;
    // The memory of offers is shared by the threads, so a repeat is noticed even when another
    // thread made the first offer.
    if (recent_offers_.offered_again(installed.player, offered->text(), now))
      ++counts.again;
  }
}

// The caller must hold mine.guard, which covers mine.sketches. A thread's first use of a key goes
// through sketches_ and its guard; later ones find the pointer in the thread's own map until
// add_up() drops it.
PlayerSketch& ServerMetrics::sketch(Part& mine, const VersionKey& key) {
  if (const auto found = mine.sketches.find(key); found != mine.sketches.end())
    return *found->second;
  const std::lock_guard lock(sketches_guard_);
  // A new key gives a null pointer. The thread that meets it creates the sketch, and the others
  // then share that one.
  auto& shared = sketches_[key];
  if (!shared)
    shared = std::make_shared<PlayerSketch>();
  return *mine.sketches.emplace(key, shared).first->second;
}

// Gathering also prunes: dropped counts are kept nowhere else, so a release that leaves the folder
// and returns starts again from zero.
ServerMetrics::Totals ServerMetrics::add_up(const FolderState& folder) {
  const HeldReleases held(folder);
  const auto let_go = [&held](const auto& entry) { return !held.holds(entry.first); };
  Totals totals;
  {
    // Released before a part's guard is taken below. count_player() locks in the other order, its
    // part's guard and then this one inside sketch(), so holding both here could deadlock.
    const std::lock_guard lock(sketches_guard_);
    // This drops only the shared reference; a part that still points to the sketch keeps it alive
    // until its own entry is erased below.
    std::erase_if(sketches_, let_go);
    const auto now = PlayerSketch::Clock::now();
    for (const auto& [key, sketch] : sketches_)
      totals.releases.players[key] = sketch->estimate(now);
  }
  // Keeps the list from growing while it is walked. Threads with a cached part do not take this
  // lock and go on counting.
  const std::lock_guard lock(parts_guard_);
  for (const auto& part : parts_) {
    for (std::size_t os = 0; os < os_names.size(); ++os) {
      for (std::size_t outcome = 0; outcome < outcome_names.size(); ++outcome)
        totals.checks[os][outcome] += read(part->checks[os][outcome]);
    }
    for (std::size_t i = 0; i < totals.check_buckets_hit.size(); ++i)
      totals.check_buckets_hit[i] += read(part->check_buckets_hit[i]);
    totals.check_nanoseconds += read(part->check_nanoseconds);
    for (std::size_t kind = 0; kind < kind_names.size(); ++kind) {
      totals.files[kind] += read(part->files[kind]);
      totals.file_bytes[kind] += read(part->file_bytes[kind]);
      totals.not_modified[kind] += read(part->not_modified[kind]);
    }
    for (std::size_t cause = 0; cause < refusal_cause_count; ++cause)
      totals.refusals[cause] += read(part->refusals[cause]);
    for (std::size_t code = 0; code < status_classes.size(); ++code)
      totals.answers[code] += read(part->answers[code]);
    // Needed for the maps alone, and taken for one part at a time, so a serving thread waits only
    // while its own part is gathered.
    const std::lock_guard part_lock(part->guard);
    std::erase_if(part->installed, let_go);
    std::erase_if(part->offers, let_go);
    std::erase_if(part->sketches, let_go);
    for (const auto& [key, count] : part->installed)
      totals.releases.installed[key] += count;
    for (const auto& [key, counts] : part->offers) {
      totals.releases.offers[key].offers += counts.offers;
      totals.releases.offers[key].again += counts.again;
    }
  }
  return totals;
}

namespace {

prometheus::ClientMetric counter(std::vector<prometheus::ClientMetric::Label> labels,
                                 std::uint64_t value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  // Prometheus values are doubles, exact for whole numbers up to 2^53.
  metric.counter.value = static_cast<double>(value);
  return metric;
}

prometheus::MetricFamily family(const char* name, const char* help, prometheus::MetricType type) {
  return {name, help, type, {}};
}

/// A family with one series for each name, labelled label="<name>".
template <std::size_t N>
prometheus::MetricFamily by_name(const char* name, const char* help, const char* label,
                                 const std::array<std::string_view, N>& names,
                                 const std::array<std::uint64_t, N>& values) {
  // N is deduced from both arrays, so names and values of different lengths do not compile.
  auto counted = family(name, help, prometheus::MetricType::Counter);
  for (std::size_t i = 0; i < N; ++i)
    counted.metric.push_back(counter({{label, std::string(names[i])}}, values[i]));
  return counted;
}

prometheus::MetricFamily checks_family(const std::array<std::array<std::uint64_t, 5>, 5>& checks) {
  auto family_of_checks =
      family("update_server_checks_total",
             "Update checks answered, by platform and by what the answer offered.",
             prometheus::MetricType::Counter);
  // Pairs that have counted nothing get a series too, at 0.
  for (std::size_t os = 0; os < os_names.size(); ++os) {
    for (std::size_t outcome = 0; outcome < outcome_names.size(); ++outcome) {
      family_of_checks.metric.push_back(counter(
          {{"os", std::string(os_names[os])}, {"outcome", std::string(outcome_names[outcome])}},
          checks[os][outcome]));
    }
  }
  return family_of_checks;
}

// Prometheus buckets include all faster ones, so slots holding 2, 3 and 0 are written as 2, 5 and
// 5. N is one more than the number of bounds.
template <std::size_t N>
prometheus::MetricFamily latency_family(const std::array<std::uint64_t, N>& buckets_hit,
                                        std::uint64_t nanoseconds) {
  auto latency = family("update_server_check_duration_seconds",
                        "Time to answer an update check once its request is read.",
                        prometheus::MetricType::Histogram);
  prometheus::ClientMetric histogram;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < check_buckets.size(); ++i) {
    cumulative += buckets_hit[i];
    histogram.histogram.bucket.push_back({cumulative, check_buckets[i]});
  }
  // The extra slot has no finite bound. Adding it makes the infinite bucket equal sample_count, as
  // the format requires.
  cumulative += buckets_hit.back();
  histogram.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  histogram.histogram.sample_count = cumulative;
  histogram.histogram.sample_sum = static_cast<double>(nanoseconds) / 1e9;
  latency.metric.push_back(std::move(histogram));
  return latency;
}

}  // namespace

std::string ServerMetrics::text(const FolderState& folder) {
  // The same folder decides which releases are kept here and which are described by
  // add_release_families() below.
  const Totals totals = add_up(folder);
  std::vector<prometheus::MetricFamily> families;
  families.push_back(checks_family(totals.checks));
  families.push_back(latency_family(totals.check_buckets_hit, totals.check_nanoseconds));
  families.push_back(by_name("update_server_files_total",
                             "Release files answered with their bytes (200 or 206), by kind.",
                             "kind", kind_names, totals.files));
  families.push_back(by_name("update_server_file_bytes_total",
                             "Bytes of release file answers, by kind.", "kind", kind_names,
                             totals.file_bytes));
  families.push_back(by_name("update_server_not_modified_total",
                             "Release file requests answered 304 Not Modified, by kind.", "kind",
                             kind_names, totals.not_modified));
  families.push_back(by_name("update_server_refusals_total", "Requests refused, by cause.", "cause",
                             cause_names, totals.refusals));
  families.push_back(by_name("update_server_answers_total",
                             "Answers given on the players' ports, by the class of their status: "
                             "every request answered, those refused before they were read whole "
                             "among them.",
                             "code", status_classes, totals.answers));
  add_release_families(folder, totals.releases, families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace update_server
