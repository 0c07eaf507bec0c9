/*
 * Turns the folder's releases and the counts of checks, offers and players into Prometheus metric
 * families. add_release_families indexes the folder by platform and SHA-1, then appends the
 * families that need the folder alone, then the counted ones. Each counted family starts from its
 * counts, gains an entry for each held release that has none, and looks every key up in the index
 * to find the release's label and role.
 */
#include "server/metrics/release_series.h"

#include <optional>

#include "server/metrics/platform_names.h"

namespace update_server {
namespace {

using Labels = std::vector<prometheus::ClientMetric::Label>;

// Fills only the value field that belongs to the type. The type must be the one its family is
// declared with, since the serializer picks the field to print by the family's type.
prometheus::ClientMetric sample(Labels labels, double value, prometheus::MetricType type) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  if (type == prometheus::MetricType::Counter)
    metric.counter.value = value;
  else
    metric.gauge.value = value;
  return metric;
}

/// os, release, label and role of a counted version: a release the folder holds by its own,
/// any other as "other" or "none".
Labels version_labels(std::size_t os, const CountedVersion& version, const FolderRelease* release) {
  // With no release the label is empty and the role repeats the version's text, so "other" gives
  // release "other" and role "other". The os label must stay first: add_installed_family inserts
  // the file label right behind it.
  const std::string text(version.text());
  return {{"os", std::string(os_names[os])},
          {"release", text},
          {"label", release ? release->label : ""},
          {"role", release ? std::string(role_name(release->role)) : text}};
}

/// Each counted key, and the key of each release the folder holds with nothing counted yet (of
/// the files key_of gives one for), so that the release in place has its series from the start.
template <class Key, class Value, class MakeKey>
std::map<Key, Value> with_every_release(const FolderState& folder, std::map<Key, Value> counted,
                                        const MakeKey& key_of) {
  // counted came by value, so the keys added here stay out of the caller's counts.
  for (const PlatformState& platform : folder) {
    const std::size_t os = os_index(platform.os);
    for (const FolderRelease& release : platform.launchers) {
      // try_emplace leaves a key that is already counted alone and gives a new one an empty value:
      // a count of 7 stays 7, a missing one starts at 0.
      if (const auto key = key_of(os, InstalledFile::Launcher, release))
        counted.try_emplace(*key);
    }
    if (platform.bootstrap) {
      if (const auto key = key_of(os, InstalledFile::Bootstrap, *platform.bootstrap))
        counted.try_emplace(*key);
    }
  }
  return counted;
}

std::optional<VersionKey> version_key(std::size_t os, InstalledFile file,
                                      const FolderRelease& release) {
  // Either file gets a key, so this never gives nullopt; the optional is there because
  // with_every_release tests what each key maker returns.
  return VersionKey{os, file, CountedVersion::release(release.sha1)};
}

std::optional<VersionKey> launcher_key(std::size_t os, InstalledFile file,
                                       const FolderRelease& release) {
  // The players family has no file label, so a bootstrap's series could not be told from a
  // launcher's.
  if (file != InstalledFile::Launcher)
    return std::nullopt;
  return version_key(os, file, release);
}

std::optional<OfferKey> offer_key(std::size_t os, InstalledFile file,
                                  const FolderRelease& release) {
  // Offers are looked up among the launchers alone, so a bootstrap gets no key.
  if (file != InstalledFile::Launcher)
    return std::nullopt;
  return OfferKey{os, Sha1Digits(release.sha1)};
}

void add_state_families(const FolderState& folder,
                        std::vector<prometheus::MetricFamily>& families) {
  prometheus::MetricFamily info{"update_server_release_info",
                                "The releases the folder holds now, by platform, file and role "
                                "(rolling_out, in_place, stable, held, kept); always 1.",
                                prometheus::MetricType::Gauge,
                                {}};
  prometheus::MetricFamily percent{"update_server_rollout_state_percent",
                                   "The share of players offered the launcher in place, as the "
                                   "platform's rollout state in the folder has it (100 without "
                                   "a rollout).",
                                   prometheus::MetricType::Gauge,
                                   {}};
  prometheus::MetricFamily halted{"update_server_rollout_state_halted",
                                  "1 where the platform's rollout state in the folder halts the "
                                  "rollout of the launcher in place.",
                                  prometheus::MetricType::Gauge,
                                  {}};
  for (const PlatformState& platform : folder) {
    // Going through the index and back gives the same os label as the counted families, whose keys
    // hold only the index: a platform outside the three reads "other" here too.
    const std::string os(os_names[os_index(platform.os)]);
    const auto add_info = [&](const FolderRelease& release, InstalledFile file) {
      // The role is a label, so a release whose role changes ends one series and starts another,
      // while the value stays 1.
      info.metric.push_back(sample({{"os", os},
                                    {"file", std::string(file_names[static_cast<int>(file)])},
                                    {"release", release.sha1},
                                    {"label", release.label},
                                    {"role", std::string(role_name(release.role))}},
                                   1, prometheus::MetricType::Gauge));
    };
    for (const FolderRelease& release : platform.launchers)
      add_info(release, InstalledFile::Launcher);
    if (platform.bootstrap)
      add_info(*platform.bootstrap, InstalledFile::Bootstrap);
    // A platform with only a bootstrap keeps its info series but has no rollout to report, and
    // front() on the empty list below would be undefined.
    if (platform.launchers.empty())
      continue;
    // Relies on the list's order: whatever launcher stands first is the one the share and the halt
    // are reported under.
    const FolderRelease& in_place = platform.launchers.front();
    const Labels labels{{"os", os}, {"release", in_place.sha1}, {"label", in_place.label}};
    percent.metric.push_back(
        sample(labels, platform.rollout_percent, prometheus::MetricType::Gauge));
    halted.metric.push_back(
        sample(labels, platform.rollout_halted ? 1 : 0, prometheus::MetricType::Gauge));
  }
  // The families go in even when the folder is empty, then without samples.
  families.push_back(std::move(info));
  families.push_back(std::move(percent));
  families.push_back(std::move(halted));
}

void add_installed_family(const FolderState& folder, const HeldReleases& held,
                          const ReleaseCounts& counts,
                          std::vector<prometheus::MetricFamily>& families) {
  prometheus::MetricFamily installed{
      "update_server_installed_checks_total",
      "Checks by the version of the file they say is installed: a release the folder holds, "
      "by its SHA-1, label and role; \"other\" for any other; \"none\" where no launcher is.",
      prometheus::MetricType::Counter,
      {}};
  for (const auto& [key, count] : with_every_release(folder, counts.installed, version_key)) {
    // The texts "other" and "none" are looked up like any SHA-1; they match no release, and the
    // null result gives them their fallback labels.
    Labels labels =
        version_labels(key.os, key.version, held.find(key.os, key.file, key.version.text()));
    // Gives the label order of update_server_release_info: os, file, release, label, role.
    labels.insert(labels.begin() + 1,
                  {"file", std::string(file_names[static_cast<int>(key.file)])});
    installed.metric.push_back(
        sample(std::move(labels), static_cast<double>(count), prometheus::MetricType::Counter));
  }
  families.push_back(std::move(installed));
}

void add_offer_families(const FolderState& folder, const HeldReleases& held,
                        const ReleaseCounts& counts,
                        std::vector<prometheus::MetricFamily>& families) {
  prometheus::MetricFamily offers{
      "update_server_offers_total",
      "Launcher checks whose answer offered a release, whole or as a patch, by that release.",
      prometheus::MetricType::Counter,
      {}};
  prometheus::MetricFamily again{
      "update_server_offered_again_total",
      "Offers of a release to a player (an address, IPv6 by /64) that was offered the same "
      "release within the hour before: installs that failed, mostly.",
      prometheus::MetricType::Counter,
      {}};
  for (const auto& [key, offered] : with_every_release(folder, counts.offers, offer_key)) {
    const FolderRelease* release = held.find(key.os, InstalledFile::Launcher, key.release.text());
    // Offers counted for a release the folder has since dropped get no series, as there is no
    // label or role left to show for them.
    if (!release)
      continue;
    // Both counters carry the same labels, so a query can divide one by the other: 40 offers with
    // 10 made again give 0.25.
    const Labels labels =
        version_labels(key.os, CountedVersion::release(key.release.text()), release);
    offers.metric.push_back(
        sample(labels, static_cast<double>(offered.offers), prometheus::MetricType::Counter));
    again.metric.push_back(
        sample(labels, static_cast<double>(offered.again), prometheus::MetricType::Counter));
  }
  families.push_back(std::move(offers));
  families.push_back(std::move(again));
}

void add_players_family(const FolderState& folder, const HeldReleases& held,
                        const ReleaseCounts& counts,
                        std::vector<prometheus::MetricFamily>& families) {
  // A gauge, since an estimate over a moving hour can fall. A player who updates within the hour
  // can count under both releases, so the sum over releases may exceed the number of players.
  prometheus::MetricFamily players{
      "update_server_players",
      "Distinct players (addresses, IPv6 by /64) whose checks in the last hour said they have "
      "the launcher release, by release; estimated, with a standard error of 1.6 %.",
      prometheus::MetricType::Gauge,
      {}};
  for (const auto& [key, estimate] : with_every_release(folder, counts.players, launcher_key)) {
    players.metric.push_back(
        sample(version_labels(key.os, key.version, held.find(key.os, key.file, key.version.text())),
               estimate, prometheus::MetricType::Gauge));
  }
  families.push_back(std::move(players));
}

}  // namespace

// Keeps pointers to the folder's own releases, not copies: the folder must outlive this object,
// and its lists must not change meanwhile.
HeldReleases::HeldReleases(const FolderState& folder) {
  for (const PlatformState& platform : folder) {
    const std::size_t os = os_index(platform.os);
    // The first release with a given SHA-1 wins. This matters where two platforms share an index,
    // as any two named outside the three do.
    for (const FolderRelease& release : platform.launchers)
      launchers_[os].try_emplace(release.sha1, &release);
    if (platform.bootstrap)
      bootstraps_[os].try_emplace(platform.bootstrap->sha1, &*platform.bootstrap);
  }
}

const FolderRelease* HeldReleases::find(std::size_t os, InstalledFile file,
                                        std::string_view sha1) const {
  // os must be an index that os_index gives. Any file but Launcher is looked for among the
  // bootstraps, so a launcher's SHA-1 is not found under the wrong file.
  const auto& releases = file == InstalledFile::Launcher ? launchers_[os] : bootstraps_[os];
  const auto found = releases.find(sha1);
  return found == releases.end() ? nullptr : found->second;
}

bool HeldReleases::holds(const VersionKey& key) const {
  // Only a Release key can stop being held, when the folder drops its SHA-1; the other kinds name
  // no particular release and hold whatever the folder has.
  return key.version.kind != CountedVersion::Kind::Release ||
         find(key.os, key.file, key.version.text()) != nullptr;
}

bool HeldReleases::holds(const OfferKey& key) const {
  // An offer always names a release, so here there is no kind that holds regardless.
  return find(key.os, InstalledFile::Launcher, key.release.text()) != nullptr;
}

void add_release_families(const FolderState& folder, const ReleaseCounts& counts,
                          std::vector<prometheus::MetricFamily>& families) {
  // Built once for the three counted families. It is local, so its pointers are gone before the
  // caller can change the folder.
  const HeldReleases held(folder);
  add_state_families(folder, families);
  add_installed_family(folder, held, counts, families);
  add_offer_families(folder, held, counts, families);
  add_players_family(folder, held, counts, families);
}

}  // namespace update_server
