// Publishing a large launcher with the update server's publish command, the real binaries of
// this build and of the one before (both with the same release folder, in turns), against the
// command-line tools doing what a publish with one patch base must do, each on its own:
//   cp of the release, sha1sum of it, zstd --patch-from at the level of 3, 9 and 19 that makes
//   the smallest patch (the builder's other parameters: a long window, one thread), and
//   zstd -d --patch-from to check it.
// The launchers are real executables and libraries of this machine; each version has 64 KiB of
// new bytes at a place of its own. For each size: the times (medians of runs in turns), the
// ratio of publish over the tools' sum, its patch beside zstd's smallest, the peak RSS of each,
// and publish with five bases against five times one base. The targets: at most 1.2x the sum,
// a patch at most 1.1x zstd's smallest, peak RSS no more than zstd --patch-from's, five bases
// at most five times one.
// Usage: publish_bench NEW_SERVER BEFORE_SERVER [FOLDER] (default: the temporary folder, on the
// disk as a vendor's would be). PUBLISH_BENCH_SIZES="256 1024" (MiB, the default),
// PUBLISH_BENCH_RUNS (default 3, 2 from 1 GiB on), PUBLISH_BENCH_LEVELS="3 9 19";
// PUBLISH_BENCH_BEFORE_FIVE=1 also runs the build before with five bases (minutes each);
// PUBLISH_BENCH_APPLY=PROGRAM applies publish's patch with PROGRAM, bench/patch_apply of an
// older build (BASE PATCH LEN OUT), and checks that it gives the release.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "paired_runs.h"

namespace {

namespace fs = std::filesystem;
using paired_runs::Command;
using paired_runs::fail;
using paired_runs::Side;

constexpr std::uint64_t mib = 1 << 20;
constexpr int versions = 6;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The machine's executables and libraries in name order, until size bytes.
std::string executables(std::uint64_t size) {
  std::string bytes;
  std::vector<fs::path> found;
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/bin"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file() && !entry.is_symlink())
        found.push_back(entry.path());
    }
  }
  std::ranges::sort(found);
  for (const fs::path& path : found) {
    if (bytes.size() >= size)
      break;
    const std::string file = read_file(path);
    if (file.starts_with("\x7f"
                         "ELF"))
      bytes += file;
  }
  if (bytes.size() < size)
    fail("not enough executables on this machine for " + std::to_string(size) + " bytes");
  bytes.resize(size);
  return bytes;
}

// Versions 0 to 5 of a launcher of size bytes, each the one before with 64 KiB of new bytes.
std::vector<std::string> make_versions(const std::string& folder, std::uint64_t size) {
  std::string launcher = executables(size);
  std::mt19937_64 random(size);
  std::vector<std::string> paths;
  for (int v = 0; v < versions; ++v) {
    if (v > 0) {
      const std::uint64_t at = size * static_cast<std::uint64_t>(v + 1) / 8;
      for (std::uint64_t i = at; i < std::min(size, at + (64 << 10)); ++i)
        launcher[i] = static_cast<char>(random());
    }
    paths.push_back(folder + "/v" + std::to_string(v));
    std::ofstream(paths.back(), std::ios::binary) << launcher;
  }
  return paths;
}

Command publish(const std::string& server, const std::string& folder, const std::string& file) {
  return {server, "publish", "--folder", folder, "--os", "linux", "--file", file};
}

// A release folder with versions up to last published, made once; each run takes a copy of
// it by hard links (publish renames new files into place and never writes one in place).
std::string make_template(const std::string& server, const std::string& folder,
                          const std::vector<std::string>& paths, int first, int last) {
  fs::create_directories(folder);
  for (int v = first; v <= last; ++v)
    paired_runs::measure(publish(server, folder, paths[v]), fs::path(folder).parent_path());
  return folder;
}

Side publishing(const std::string& server, const std::string& from, const std::string& work,
                const std::string& release) {
  return {publish(server, work, release), [from, work] {
            fs::remove_all(work);
            fs::copy(from, work, fs::copy_options::recursive | fs::copy_options::create_hard_links);
          }};
}

std::uint64_t patch_size(const std::string& work) {
  std::uint64_t size = 0;
  for (const auto& entry : fs::directory_iterator(work + "/linux/patches"))
    size = std::max<std::uint64_t>(size, entry.file_size());
  return size;
}

// The patch publish made, applied by an older build's decoder (bench/patch_apply), which must
// give the release.
void apply_with(const std::string& program, const std::string& base, const std::string& release,
                const std::string& work, const std::string& out, const std::string& home) {
  for (const auto& entry : fs::directory_iterator(work + "/linux/patches")) {
    paired_runs::measure(
        {program, base, entry.path().string(), std::to_string(fs::file_size(release)), out}, home);
    if (read_file(out) != read_file(release))
      fail(program + " made other bytes than the release of " + entry.path().string());
    std::printf("  applied by %s: the release\n", program.c_str());
  }
}

std::vector<int> levels() {
  const char* chosen = std::getenv("PUBLISH_BENCH_LEVELS");
  std::istringstream in(chosen && *chosen ? chosen : "3 9 19");
  std::vector<int> found;
  for (int level = 0; in >> level;)
    found.push_back(level);
  return found;
}

Command zstd_patch(int level, const std::string& base, const std::string& release,
                   const std::string& out) {
  char flag[16];
  std::snprintf(flag, sizeof flag, "-%d", level);
  return {"/usr/bin/zstd",        "-q",    "-f", flag, "--long=31", "--single-thread",
          "--patch-from=" + base, release, "-o", out};
}

// zstd's patch at each level once: the level of the smallest, and its size.
std::pair<int, std::uint64_t> smallest_zstd_patch(const std::string& base,
                                                  const std::string& release,
                                                  const std::string& scratch) {
  std::pair<int, std::uint64_t> smallest{0, UINT64_MAX};
  for (const int level : levels()) {
    const auto took = paired_runs::measure(zstd_patch(level, base, release, scratch),
                                           fs::path(scratch).parent_path());
    const std::uint64_t size = fs::file_size(scratch);
    std::printf("  zstd -%d --long=31 --single-thread --patch-from: %llu bytes, %.1f s, %.0f MiB\n",
                level, static_cast<unsigned long long>(size), took.seconds, took.peak_kib / 1024.0);
    if (size < smallest.second)
      smallest = {level, size};
  }
  return smallest;
}

int runs_for(std::uint64_t size) {
  if (const char* runs = std::getenv("PUBLISH_BENCH_RUNS"); runs && *runs)
    return std::max(1, std::atoi(runs));
  return size >= 1024 * mib ? 2 : 3;
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

// The launchers of one size and the release folders they are published into.
struct Launchers {
  std::uint64_t size;
  std::string folder;
  std::string one;             // version 4 in place: one base for version 5
  std::string five;            // versions 0 to 4 published: five bases
  std::string work;            // where each run publishes
  std::string out;             // what the tools write
  std::vector<std::string> v;  // versions 0 to 5

  unsigned long long mib_size() const { return size / mib; }
};

// The median over the turns of side's time over the sum of the tools' sides.
double over_tools(const paired_runs::Comparison& times, std::size_t side,
                  const std::vector<std::size_t>& tools) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < times.times[side].size(); ++i) {
    double sum = 0;
    for (const std::size_t tool : tools)
      sum += times.times[tool][i];
    ratios.push_back(times.times[side][i] / sum);
  }
  return paired_runs::median(ratios);
}

// Publish with one base, this build and the one before, in turns with the tools: cp, sha1sum,
// zstd's patch at the level of its smallest (and at level 3 where that is another) and its
// check.
void one_base(const Launchers& l, const std::string& after, const std::string& before) {
  const auto [level, zstd_size] = smallest_zstd_patch(l.v[4], l.v[5], l.out);
  const auto removing = [&](Command command) {
    return Side{std::move(command), [&] { fs::remove(l.out); }};
  };
  const std::string patch = l.folder + "/zstd.patch";
  paired_runs::measure(zstd_patch(level, l.v[4], l.v[5], patch), l.folder);
  std::vector<Side> sides = {
      publishing(after, l.one, l.work, l.v[5]),
      publishing(before, l.one, l.work, l.v[5]),
      removing({"/bin/cp", l.v[5], l.out}),
      {{"/usr/bin/sha1sum", l.v[5]}},
      removing(zstd_patch(level, l.v[4], l.v[5], l.out)),
      removing({"/usr/bin/zstd", "-q", "-d", "-f", "--long=31", "--patch-from=" + l.v[4], patch,
                "-o", l.out}),
  };
  if (level != 3)
    sides.push_back(removing(zstd_patch(3, l.v[4], l.v[5], l.out)));
  const auto times = paired_runs::compare(sides, l.folder, runs_for(l.size));
  sides[0].prepare();
  paired_runs::measure(sides[0].command, l.folder);
  const std::uint64_t ours = patch_size(l.work);
  if (const char* apply = std::getenv("PUBLISH_BENCH_APPLY"); apply && *apply)
    apply_with(apply, l.v[4], l.v[5], l.work, l.out, l.folder);
  const double over = over_tools(times, 0, {2, 3, 4, 5});
  std::printf(
      "%llu MiB, one base: publish %.2f s, before %.2f s (%.1fx in turns); the tools (cp %.2f, "
      "sha1sum %.2f, zstd -%d --patch-from %.2f, zstd -d --patch-from %.2f): %.2fx their sum, "
      "target at most 1.2: %s\n",
      l.mib_size(), times.median_of(0), times.median_of(1), times.ratio(1, 0), times.median_of(2),
      times.median_of(3), level, times.median_of(4), times.median_of(5), over,
      verdict(over <= 1.2));
  if (level != 3)
    std::printf("  with zstd -3 --patch-from (%.2f s) in its place: %.2fx their sum\n",
                times.median_of(6), over_tools(times, 0, {2, 3, 6, 5}));
  const double size_ratio = static_cast<double>(ours) / static_cast<double>(zstd_size);
  std::printf("  patch %llu bytes, zstd's smallest (-%d) %llu: %.3fx, target at most 1.1: %s\n",
              static_cast<unsigned long long>(ours), level,
              static_cast<unsigned long long>(zstd_size), size_ratio, verdict(size_ratio <= 1.1));
  std::printf(
      "  peak RSS, MiB: publish %.0f, before %.0f, zstd -%d --patch-from %.0f (target: publish "
      "no more: %s), cp %.0f, sha1sum %.0f, zstd -d --patch-from %.0f\n",
      times.peak_kib[0] / 1024.0, times.peak_kib[1] / 1024.0, level, times.peak_kib[4] / 1024.0,
      verdict(times.peak_kib[0] <= times.peak_kib[4]), times.peak_kib[2] / 1024.0,
      times.peak_kib[3] / 1024.0, times.peak_kib[5] / 1024.0);
}

// Publish with five bases in turns with one base (and the build before with five, if asked).
void five_bases(const Launchers& l, const std::string& after, const std::string& before) {
  std::vector<Side> sides = {publishing(after, l.one, l.work, l.v[5]),
                             publishing(after, l.five, l.work, l.v[5])};
  const char* asked = std::getenv("PUBLISH_BENCH_BEFORE_FIVE");
  const bool with_before = asked != nullptr && std::string(asked) == "1";
  if (with_before)
    sides.push_back(publishing(before, l.five, l.work, l.v[5]));
  const auto times = paired_runs::compare(sides, l.folder, runs_for(l.size));
  const double ratio = times.ratio(1, 0);
  std::printf(
      "%llu MiB, five bases: publish %.2f s, %.2fx one base's %.2f s in turns, target at most "
      "5: %s; peak RSS %.0f MiB",
      l.mib_size(), times.median_of(1), ratio, times.median_of(0), verdict(ratio <= 5.0),
      times.peak_kib[1] / 1024.0);
  if (with_before)
    std::printf("; before %.2f s, %.0f MiB", times.median_of(2), times.peak_kib[2] / 1024.0);
  std::printf("\n");
}

void bench_size(const std::string& after, const std::string& before, const std::string& root,
                std::uint64_t size) {
  const std::string folder = root + "/" + std::to_string(size / mib);
  fs::create_directories(folder);
  std::vector<std::string> v = make_versions(folder, size);
  std::printf("%llu MiB: launchers made\n", static_cast<unsigned long long>(size / mib));
  const Launchers l{.size = size,
                    .folder = folder,
                    .one = make_template(after, folder + "/one-base", v, 4, 4),
                    .five = make_template(after, folder + "/five-bases", v, 0, 4),
                    .work = folder + "/work",
                    .out = folder + "/out",
                    .v = std::move(v)};
  one_base(l, after, before);
  five_bases(l, after, before);
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3)
    fail("usage: publish_bench NEW_SERVER BEFORE_SERVER [FOLDER]");
  const std::string root = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                           ("publish-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const char* chosen = std::getenv("PUBLISH_BENCH_SIZES");
  std::istringstream sizes(chosen && *chosen ? chosen : "256 1024");
  for (std::uint64_t size = 0; sizes >> size;)
    bench_size(argv[1], argv[2], root, size * mib);
  fs::remove_all(root);
}
