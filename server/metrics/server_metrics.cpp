#include "server/metrics/server_metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <thread>

namespace update_server {
namespace {

constexpr std::array<std::string_view, 5> os_names = {"linux", "macos", "windows", "other", "none"};
constexpr std::array<std::string_view, 5> outcome_names = {
    "current", "full_release", "patch_offered", "no_release", "refused"};
constexpr std::array<std::string_view, 3> kind_names = {"release", "patch", "signature"};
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
constexpr std::array<std::string_view, 2> file_names = {"launcher", "bootstrap"};

// From a tenth of a millisecond, a check answered from memory, to seconds, one that waited
// for a release to be read.
constexpr std::array<double, 15> check_buckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

std::size_t os_index(std::string_view os) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (os == os_names[i])
      return i;
  }
  return os.empty() ? 4 : 3;
}

using Count = std::atomic<std::uint64_t>;

/// Only the owning thread adds; a plain load and store is all it needs.
void add(Count& count, std::uint64_t amount = 1) {
  count.store(count.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

std::uint64_t read(const Count& count) {
  return count.load(std::memory_order_relaxed);
}

std::atomic<std::uint64_t> next_id{0};

}  // namespace

/// What one thread counted. Written by that thread alone, read by text().
struct ServerMetrics::Part {
  std::thread::id owner;
  std::array<std::array<Count, 5>, 5> checks{};  // by os, outcome
  std::array<Count, check_buckets.size() + 1> check_buckets_hit{};
  Count check_nanoseconds{0};
  std::array<Count, 3> files{};
  std::array<Count, 3> file_bytes{};
  std::array<Count, 3> not_modified{};
  std::array<Count, refusal_cause_count> refusals{};
  std::mutex versions_guard;  // over versions and rollouts; its owner is nearly the only one
  std::map<std::string, std::uint64_t, std::less<>> versions;  // "os file version"
  struct Rollout {
    std::uint64_t offered = 0;
    std::uint64_t holders = 0;
    std::pair<int, bool> share{-1, false};  // as last given to shares_
    std::string label;                      // as last given to labels_
  };
  std::map<std::string, Rollout, std::less<>> rollouts;  // "os release"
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
  std::map<std::string, std::uint64_t> versions;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> rollouts;  // offered, holders
};

ServerMetrics::ServerMetrics() : id_(next_id.fetch_add(1)) {}
ServerMetrics::~ServerMetrics() = default;

ServerMetrics::Part& ServerMetrics::part() {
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
    parts_.push_back(std::make_unique<Part>());
    mine = parts_.back().get();
    mine->owner = me;
  }
  cached_for = id_;
  cached = mine;
  return *mine;
}

void ServerMetrics::count(const RequestTally& tally) {
  if (tally.refusal)
    count_refusal(*tally.refusal);
  if (tally.check)
    count_check(tally.check->os, tally.check->outcome, tally.check->took);
  if (tally.installed) {
    const std::string_view os = tally.check ? std::string_view(tally.check->os) : "";
    count_installed(os, InstalledFile::Launcher, tally.installed->launcher.text());
    count_installed(os, InstalledFile::Bootstrap, tally.installed->bootstrap.text());
  }
  if (tally.rollout)
    count_rollout(*tally.rollout);
  if (tally.file && tally.file->not_modified)
    count_not_modified(tally.file->kind);
  else if (tally.file)
    count_file(tally.file->kind, tally.file->bytes);
}

void ServerMetrics::count_check(std::string_view os, CheckOutcome outcome,
                                std::chrono::nanoseconds took) {
  Part& mine = part();
  add(mine.checks[os_index(os)][static_cast<std::size_t>(outcome)]);
  const double seconds = std::chrono::duration<double>(took).count();
  std::size_t bucket = 0;
  while (bucket < check_buckets.size() && seconds > check_buckets[bucket])
    ++bucket;
  add(mine.check_buckets_hit[bucket]);
  add(mine.check_nanoseconds, static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
}

std::string ServerMetrics::admitted_version(std::size_t os, std::size_t file,
                                            std::string_view version) {
  if (version == "other" || version == "none")
    return std::string(version);
  return admitted(std::string(os_names[os]) + " " + std::string(file_names[file]) + " ", version);
}

std::string ServerMetrics::admitted(const std::string& prefix, std::string_view version) {
  const std::string key = prefix + std::string(version);
  const std::lock_guard lock(versions_guard_);
  if (admitted_.contains(key))
    return std::string(version);
  std::size_t admitted = 0;
  for (auto it = admitted_.lower_bound(prefix); it != admitted_.end() && it->starts_with(prefix);
       ++it)
    ++admitted;
  // Past the bound a new version is counted with the others.
  if (admitted >= max_versions_per_file)
    return "other";
  admitted_.insert(key);
  return std::string(version);
}

void ServerMetrics::count_installed(std::string_view os, InstalledFile file,
                                    std::string_view version) {
  const std::size_t os_at = os_index(os);
  const auto file_at = static_cast<std::size_t>(file);
  Part& mine = part();
  // Made anew for each check, in room the thread keeps: no allocation once it is there.
  thread_local std::string key;
  key.assign(os_names[os_at]);
  key += ' ';
  key += file_names[file_at];
  key += ' ';
  key += version;
  const std::lock_guard lock(mine.versions_guard);
  if (auto found = mine.versions.find(key); found != mine.versions.end()) {
    ++found->second;
    return;
  }
  const std::string counted = admitted_version(os_at, file_at, version);
  key.resize(key.size() - version.size());
  key += counted;
  ++mine.versions[key];
}

void ServerMetrics::count_rollout(const RolloutCheck& check) {
  const std::string_view os = os_names[os_index(check.os)];
  // Made anew for each check, in room the thread keeps: no allocation once it is there.
  thread_local std::string key;
  key.assign(os);
  key += ' ';
  key += check.release.text();
  Part& mine = part();
  const std::lock_guard lock(mine.versions_guard);
  auto found = mine.rollouts.find(key);
  if (found == mine.rollouts.end()) {
    const std::string prefix = std::string(os) + " rollout ";
    found =
        mine.rollouts.try_emplace(std::string(os) + " " + admitted(prefix, check.release.text()))
            .first;
  }
  Part::Rollout& counted = found->second;
  counted.offered += check.offered ? 1 : 0;
  counted.holders += check.holder ? 1 : 0;
  // The share changes at a publish or a rollout command, not between checks: a thread takes
  // the lock only when it sees another share than it saw last.
  const std::pair share{check.percent, check.halted};
  if (counted.share != share) {
    counted.share = share;
    const std::lock_guard shares_lock(shares_guard_);
    shares_.insert_or_assign(found->first, share);
  }
  // A label goes with its release's own series, never with "other".
  if (!check.label.empty() && counted.label != check.label && found->first == key) {
    counted.label = check.label;
    const std::lock_guard labels_lock(shares_guard_);
    labels_.insert_or_assign(key, check.label);
  }
}

void ServerMetrics::count_file(FileRole::Kind kind, std::uint64_t bytes) {
  Part& mine = part();
  const auto at = static_cast<std::size_t>(kind);
  add(mine.files[at]);
  add(mine.file_bytes[at], bytes);
}

void ServerMetrics::count_not_modified(FileRole::Kind kind) {
  add(part().not_modified[static_cast<std::size_t>(kind)]);
}

void ServerMetrics::count_refusal(RefusalCause cause) {
  add(part().refusals[static_cast<std::size_t>(cause)]);
}

namespace {

prometheus::ClientMetric counter(std::vector<prometheus::ClientMetric::Label> labels,
                                 std::uint64_t value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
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
  auto counted = family(name, help, prometheus::MetricType::Counter);
  for (std::size_t i = 0; i < N; ++i)
    counted.metric.push_back(counter({{label, std::string(names[i])}}, values[i]));
  return counted;
}

}  // namespace

void ServerMetrics::add_rollout_families(const Totals& totals,
                                         std::vector<prometheus::MetricFamily>& families) const {
  const std::lock_guard lock(shares_guard_);
  const auto labels = [this](const std::string& key) {
    const auto space = key.find(' ');
    std::vector<prometheus::ClientMetric::Label> labels = {{"os", key.substr(0, space)},
                                                           {"release", key.substr(space + 1)}};
    if (const auto label = labels_.find(key); label != labels_.end())
      labels.push_back({"label", label->second});
    return labels;
  };
  auto offered = family("update_server_release_offered_total",
                        "Launcher checks whose answer offered the launcher in place, by release.",
                        prometheus::MetricType::Counter);
  auto holders = family("update_server_release_holders_total",
                        "Launcher checks from players who have the launcher in place, by release.",
                        prometheus::MetricType::Counter);
  for (const auto& [key, counts] : totals.rollouts) {
    offered.metric.push_back(counter(labels(key), counts.first));
    holders.metric.push_back(counter(labels(key), counts.second));
  }
  auto percent = family("update_server_rollout_percent",
                        "The share of players offered the launcher in place, as last seen by a "
                        "check (100 without a rollout).",
                        prometheus::MetricType::Gauge);
  auto halted = family("update_server_rollout_halted",
                       "1 when the rollout of the launcher in place is halted.",
                       prometheus::MetricType::Gauge);
  for (const auto& [key, share] : shares_) {
    prometheus::ClientMetric shown;
    shown.label = labels(key);
    shown.gauge.value = share.first;
    percent.metric.push_back(shown);
    shown.gauge.value = share.second ? 1 : 0;
    halted.metric.push_back(std::move(shown));
  }
  families.push_back(std::move(offered));
  families.push_back(std::move(holders));
  families.push_back(std::move(percent));
  families.push_back(std::move(halted));
}

ServerMetrics::Totals ServerMetrics::add_up() const {
  Totals totals;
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
    const std::lock_guard versions_lock(part->versions_guard);
    for (const auto& [key, count] : part->versions)
      totals.versions[key] += count;
    for (const auto& [key, counts] : part->rollouts) {
      totals.rollouts[key].first += counts.offered;
      totals.rollouts[key].second += counts.holders;
    }
  }
  return totals;
}

namespace {

prometheus::MetricFamily checks_family(const std::array<std::array<std::uint64_t, 5>, 5>& checks) {
  auto family_of_checks =
      family("update_server_checks_total",
             "Update checks answered, by platform and by what the answer offered.",
             prometheus::MetricType::Counter);
  for (std::size_t os = 0; os < os_names.size(); ++os) {
    for (std::size_t outcome = 0; outcome < outcome_names.size(); ++outcome) {
      family_of_checks.metric.push_back(counter(
          {{"os", std::string(os_names[os])}, {"outcome", std::string(outcome_names[outcome])}},
          checks[os][outcome]));
    }
  }
  return family_of_checks;
}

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
  cumulative += buckets_hit.back();
  histogram.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  histogram.histogram.sample_count = cumulative;
  histogram.histogram.sample_sum = static_cast<double>(nanoseconds) / 1e9;
  latency.metric.push_back(std::move(histogram));
  return latency;
}

prometheus::MetricFamily installed_family(const std::map<std::string, std::uint64_t>& versions) {
  auto installed = family("update_server_installed_total",
                          "Checks by the installed file's SHA-1 they posted: a release the "
                          "folder keeps, \"other\", or \"none\" when nothing is installed.",
                          prometheus::MetricType::Counter);
  for (const auto& [key, count] : versions) {
    const auto first = key.find(' ');
    const auto second = key.find(' ', first + 1);
    installed.metric.push_back(counter({{"file", key.substr(first + 1, second - first - 1)},
                                        {"os", key.substr(0, first)},
                                        {"sha1", key.substr(second + 1)}},
                                       count));
  }
  return installed;
}

}  // namespace

std::string ServerMetrics::text() const {
  const Totals totals = add_up();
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
  families.push_back(installed_family(totals.versions));
  add_rollout_families(totals, families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace update_server
