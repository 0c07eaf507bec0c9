/*
 * Counts what the server answers and renders the totals as Prometheus text. The constructor
 * registers the metric families and creates the series whose labels are known in advance, keeping
 * pointers to them in arrays indexed by enum value, so most count methods are a plain array lookup
 * and an increment. Installed versions are not known beforehand, so count_installed creates their
 * series on demand, under a lock and up to a bound per platform and file. text collects everything
 * from the shared registry.
 */
#include "server_metrics.h"

#include <prometheus/text_serializer.h>

namespace update_server {
namespace {

// The order is fixed by os_index: the first three are matched by name, 3 stands for any other
// platform and 4 for an empty one.
constexpr std::array<std::string_view, 5> os_names = {"linux", "macos", "windows", "other", "none"};
// Indexed by the numeric value of CheckOutcome, so the order must follow the enumerators; a swap
// would silently mislabel the counts. The same holds for the kind, cause and file names below.
constexpr std::array<std::string_view, 5> outcome_names = {
    "current", "full_release", "patch_offered", "no_release", "refused"};
constexpr std::array<std::string_view, 3> kind_names = {"release", "patch", "signature"};
// The size comes from refusal_cause_count: a surplus name does not compile, but a missing one
// leaves an empty cause label.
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
const prometheus::Histogram::BucketBoundaries check_buckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

// Prometheus labels hold std::string, and a string_view does not convert to one implicitly.
std::string str(std::string_view view) {
  return std::string(view);
}

}  // namespace

// Each Register call uses registry_, so that member has to be declared ahead of the families, as
// members are initialized in declaration order.
ServerMetrics::ServerMetrics()
    : checks_(prometheus::BuildCounter()
                  .Name("update_server_checks_total")
                  .Help("Update checks answered, by platform and by what the answer offered.")
                  .Register(registry_)),
      check_seconds_(prometheus::BuildHistogram()
                         .Name("update_server_check_duration_seconds")
                         .Help("Time to answer an update check once its request is read.")
                         .Register(registry_)),
      files_(prometheus::BuildCounter()
                 .Name("update_server_files_total")
                 .Help("Release files answered with their bytes (200 or 206), by kind.")
                 .Register(registry_)),
      file_bytes_(prometheus::BuildCounter()
                      .Name("update_server_file_bytes_total")
                      .Help("Bytes of release file answers, by kind.")
                      .Register(registry_)),
      not_modified_(prometheus::BuildCounter()
                        .Name("update_server_not_modified_total")
                        .Help("Release file requests answered 304 Not Modified, by kind.")
                        .Register(registry_)),
      refusals_(prometheus::BuildCounter()
                    .Name("update_server_refusals_total")
                    .Help("Requests refused, by cause.")
                    .Register(registry_)),
      installed_(prometheus::BuildCounter()
                     .Name("update_server_installed_total")
                     .Help("Checks by the installed file's SHA-1 they posted: a release the "
                           "folder keeps, \"other\", or \"none\" when nothing is installed.")
                     .Register(registry_)) {
  // Creating every combination now makes each series appear with 0 before its first event, so a
  // rate or an alert sees the first increase. The references Add returns stay valid while the
  // family keeps the metric, which is why plain pointers suffice.
  for (std::size_t os = 0; os < os_count; ++os) {
    for (std::size_t outcome = 0; outcome < outcome_count; ++outcome) {
      check_counters_[os][outcome] =
          &checks_.Add({{"os", str(os_names[os])}, {"outcome", str(outcome_names[outcome])}});
    }
  }
  check_histogram_ = &check_seconds_.Add({}, check_buckets);
  for (std::size_t kind = 0; kind < kind_count; ++kind) {
    const prometheus::Labels labels = {{"kind", str(kind_names[kind])}};
    file_counters_[kind] = &files_.Add(labels);
    byte_counters_[kind] = &file_bytes_.Add(labels);
    not_modified_counters_[kind] = &not_modified_.Add(labels);
  }
  for (std::size_t cause = 0; cause < refusal_cause_count; ++cause)
    refusal_counters_[cause] = &refusals_.Add({{"cause", str(cause_names[cause])}});
}

// Maps a posted platform to a bounded index so that clients cannot create new label values:
// "linux" gives 0, "freebsd" 3 and an empty string 4. Only three names are compared, so a client
// that posts the literal "none" also lands on 3.
std::size_t ServerMetrics::os_index(std::string_view os) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (os == os_names[i])
      return i;
  }
  return os.empty() ? 4 : 3;
}

void ServerMetrics::count_check(std::string_view os, CheckOutcome outcome,
                                std::chrono::nanoseconds took) {
  check_counters_[os_index(os)][static_cast<std::size_t>(outcome)]->Increment();
  // The buckets are in seconds, so the duration is converted to fractional seconds: 3,000,000 ns
  // is observed as 0.003 and falls in the bucket up to 0.005.
  check_histogram_->Observe(std::chrono::duration<double>(took).count());
}

// Finds or creates the series for one platform, file and version. The versions "other" and "none"
// are reserved: they do not use up the bound, so they get a series even when it is reached.
void ServerMetrics::count_installed(std::string_view os, InstalledFile file,
                                    std::string_view version) {
  const std::size_t os_at = os_index(os);
  const auto file_at = static_cast<std::size_t>(file);
  // The platform and file names contain no spaces, so the joined key cannot be ambiguous.
  std::string key = str(os_names[os_at]) + " " + str(file_names[file_at]) + " ";
  // Guards both versions_ and version_counts_, so two threads meeting the same new version cannot
  // count or insert it twice.
  const std::lock_guard lock(versions_guard_);
  // A version that already has a series is found here whether or not the bound has been reached
  // since. One turned away by the bound is never stored under its own name, so it comes through
  // the branch below each time.
  auto found = versions_.find(key + std::string(version));
  if (found == versions_.end()) {
    const bool named = version != "other" && version != "none";
    // The bound applies to each platform and file pair separately, so many launcher versions on
    // one platform leave room for the others.
    std::size_t& count = version_counts_[os_at][file_at];
    // Past the bound a new version is counted with the others.
    if (named && count >= max_versions_per_file)
      version = "other";
    else
      count += named;
    key += version;
    // The version may have just become "other", whose series an earlier overflow may have created,
    // so the lookup is repeated with the final key.
    found = versions_.find(key);
    if (found == versions_.end()) {
      prometheus::Counter& counter = installed_.Add({{"os", str(os_names[os_at])},
                                                     {"file", str(file_names[file_at])},
                                                     {"sha1", str(version)}});
      found = versions_.emplace(std::move(key), &counter).first;
    }
  }
  found->second->Increment();
}

void ServerMetrics::count_file(ServedFile::Kind kind, std::uint64_t bytes) {
  const auto at = static_cast<std::size_t>(kind);
  file_counters_[at]->Increment();
  // Prometheus counters hold doubles, which stay exact for whole numbers up to 2^53. The two
  // increments are separate, so a scrape between them can show the file without its bytes.
  byte_counters_[at]->Increment(static_cast<double>(bytes));
}

void ServerMetrics::count_not_modified(ServedFile::Kind kind) {
  not_modified_counters_[static_cast<std::size_t>(kind)]->Increment();
}

void ServerMetrics::count_refusal(RefusalCause cause) {
  refusal_counters_[static_cast<std::size_t>(cause)]->Increment();
}

std::string ServerMetrics::text() const {
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

}  // namespace update_server
