// Patched updates against full ones, with the real client_bootstrap and the update server's
// patch builder (libzstd, level 3, long-distance matching):
// (a) patch sizes for a real program built from two commits of this repository, and for a
//     64 MiB launcher made of real executables, against the full file and `zstd -19` of it;
// (b) the time to an installed update, patch against full download, on loopback and through
//     a link paced at 10 MiB/s, medians of runs taken in turns, against their targets;
// (c) applying a patch: the bootstrap's decoder beside `zstd -d --patch-from`, in turns;
// (d) the peak memory of patched and full updates of 64 MiB and 256 MiB launchers.
//
// The bootstrap talks to its built-in endpoints, which must be loopback ones with the test
// PKI's CA (scripts/bench builds it so): the primary answers the check over TLS, the fallback
// serves the files. Usage: patch_update_bench OLD_PROGRAM NEW_PROGRAM [FOLDER], where the two
// programs are builds of two commits (bench/program-at-commit) and FOLDER is where the
// launchers go (default: memory, when there is a tmpfs). PATCH_BENCH_PAIRS=DIR keeps the
// launchers made of real executables and their patches in DIR, and a later run takes them from
// there instead of making them again (building the patches takes minutes); empty DIR when the
// programs change.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "base/sha1.h"
#include "base/system.h"
#include "loopback_update_server.h"
#include "paired_runs.h"
#include "server/publish/patch_builder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loopback_update_server::check_endpoints;
using loopback_update_server::install_launcher;
using loopback_update_server::Offer;
using loopback_update_server::sha1_of_file;
using paired_runs::Command;
using paired_runs::fail;

constexpr std::uint64_t mib = 1 << 20;

std::string read_all(const std::string& path) {
  return test_support::read_file(path);
}

// The system's executables and libraries, in name order: real machine code of every kind.
std::vector<fs::path> system_executables() {
  std::vector<fs::path> found;
  for (const char* folder : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.is_symlink())
        continue;
      if (read_all(entry.path())
              .starts_with("\x7f"
                           "ELF"))
        found.push_back(entry.path());
    }
  }
  std::ranges::sort(found);
  return found;
}

// What a rebuild does to a program beside its own changes: its parts move, so that addresses
// and offsets throughout it change. Here: a line before it, and a 4-byte value changed in every
// 128 bytes (3 % of the bytes, scattered).
std::string rebuilt(std::string executable, std::size_t index) {
  for (std::size_t at = 64; at + 4 <= executable.size(); at += 128) {
    for (std::size_t i = 0; i < 4; ++i)
      executable[at + i] = static_cast<char>(executable[at + i] + 1 + static_cast<char>(index));
  }
  return "rebuilt " + std::to_string(index) + "\n" + executable;
}

// A launcher of size bytes made of real executables: true(1) first, so that it starts and
// exits, then program, then the system's executables. A rebuilt one has the newer program and
// the others rebuilt.
std::string compose_launcher(const std::string& program, std::uint64_t size, bool rebuild,
                             const std::vector<fs::path>& executables) {
  std::string launcher = read_all("/usr/bin/true") + read_all(program);
  for (std::size_t i = 0; launcher.size() < size && i < executables.size(); ++i)
    launcher += rebuild ? rebuilt(read_all(executables[i]), i) : read_all(executables[i]);
  if (launcher.size() < size)
    fail("not enough executables on this machine for a launcher of " + std::to_string(size));
  launcher.resize(size);
  return launcher;
}

// The update server's patch from base to release, written to path.
void build_patch(const std::string& base, const std::string& release, const std::string& path) {
  const auto base_file = shared::sys::open_read(base);
  const auto release_file = shared::sys::open_read(release);
  const auto out = shared::sys::open_write(path);
  const auto base_bytes = shared::MappedFile::map(*base_file);
  const auto release_bytes = shared::MappedFile::map(*release_file);
  if (!base_bytes || !release_bytes || !out)
    fail("cannot read or write the patch's files");
  const auto built = update_server::build_zstd_patch(*base_bytes, *release_bytes, *out, UINT64_MAX,
                                                     [](std::uint64_t) {});
  if (!built || !*built)
    fail(built ? "the patch grew too large" : built.error());
}

std::uint64_t zstd19_size(const std::string& file, const std::string& scratch) {
  const Command command{"/usr/bin/zstd", "-q", "-f", "-19", "-T4", file, "-o", scratch};
  paired_runs::measure(command, fs::path(scratch).parent_path());
  const auto size = fs::file_size(scratch);
  fs::remove(scratch);
  return size;
}

struct Pair {
  std::string base;
  std::string release;
  std::string patch;
};

// Builds the pair's patch unless an earlier run left it; the seconds it took.
std::optional<double> make_patch(const Pair& pair) {
  if (fs::exists(pair.patch))
    return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  build_patch(pair.base, pair.release, pair.patch + ".new");
  fs::rename(pair.patch + ".new", pair.patch);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void print_sizes(const char* what, const Pair& pair, const std::string& scratch) {
  const std::optional<double> build_seconds = make_patch(pair);
  const std::uint64_t patch = fs::file_size(pair.patch);
  const std::uint64_t full = fs::file_size(pair.release);
  const std::uint64_t compressed = zstd19_size(pair.release, scratch);
  char built[64] = "built by an earlier run";
  if (build_seconds)
    std::snprintf(built, sizeof built, "built in %.1f s", *build_seconds);
  std::printf(
      "(a) %s: full %llu bytes, zstd -19 %llu (%.1f %%), patch %llu (%.1f %% of the full file, "
      "%.1f %% of zstd -19; %s)\n",
      what, static_cast<unsigned long long>(full), static_cast<unsigned long long>(compressed),
      100.0 * static_cast<double>(compressed) / static_cast<double>(full),
      static_cast<unsigned long long>(patch),
      100.0 * static_cast<double>(patch) / static_cast<double>(full),
      100.0 * static_cast<double>(patch) / static_cast<double>(compressed), built);
}

// Full download against patch, in turns; the comparison's sides are full (0) and patched (1).
paired_runs::Comparison full_against_patched(Offer& offer, const Pair& pair, bool paced,
                                             const std::string& launcher, const std::string& home,
                                             int runs) {
  offer = {.release = pair.release,
           .patch = pair.patch,
           .from_sha1 = sha1_of_file(pair.base),
           .release_sha1 = sha1_of_file(pair.release),
           .paced = paced};
  const auto side = [&](bool with_patch) {
    return paired_runs::Side{{CLIENT_BOOTSTRAP_PATH}, [&, with_patch] {
                               install_launcher(pair.base, launcher);
                               offer.with_patch = with_patch;
                             }};
  };
  return paired_runs::compare({side(false), side(true)}, home, runs);
}

// The pair of launchers in folder, made unless an earlier run left them there.
Pair make_pair(const std::string& folder, const std::string& name, const std::string& old_program,
               const std::string& new_program, std::uint64_t size,
               const std::vector<fs::path>& executables) {
  Pair pair{folder + "/" + name + "-base", folder + "/" + name + "-release",
            folder + "/" + name + ".zst"};
  if (fs::exists(pair.base) && fs::exists(pair.release))
    return pair;
  fs::remove(pair.patch);
  test_support::write_file(pair.base, compose_launcher(old_program, size, false, executables));
  test_support::write_file(pair.release, compose_launcher(new_program, size, true, executables));
  return pair;
}

// Where the launchers and their patches go: PATCH_BENCH_PAIRS, else the run's own folder.
std::string pairs_folder(const std::string& work) {
  const char* kept = std::getenv("PATCH_BENCH_PAIRS");
  if (kept == nullptr || *kept == '\0')
    return work;
  fs::create_directories(kept);
  return kept;
}

void print_times(const char* link, const paired_runs::Comparison& times, const Pair& pair,
                 bool paced) {
  const double full = times.median_of(0);
  const double patched = times.median_of(1);
  const double share = static_cast<double>(fs::file_size(pair.patch)) /
                       static_cast<double>(fs::file_size(pair.release));
  const double target = paced ? share * full + 0.5 : 1.2 * full;
  std::printf(
      "(b) 64 MiB update %s, s: full %.2f, patched %.2f (%.2fx in turns); target at most %.2f "
      "(%s): %s\n",
      link, full, patched, times.ratio(1, 0), target,
      paced ? "the patch's share of the full time + 0.5 s" : "1.2x the full download",
      patched <= target ? "met" : "NOT met");
}

// (c) The bootstrap's decoder beside the zstd program's, in turns.
void print_applying(const Pair& pair, const std::string& work, const std::string& home) {
  const std::string applied = work + "/applied";
  const auto applying =
      paired_runs::compare({{{PATCH_APPLY_PATH, pair.base, pair.patch,
                              std::to_string(fs::file_size(pair.release)), applied}},
                            {{"/usr/bin/zstd", "-q", "-d", "-f", "--long=31",
                              "--patch-from=" + pair.base, pair.patch, "-o", applied}}},
                           home, 11);
  std::printf(
      "(c) applying the 64 MiB patch, ms: the bootstrap's decoder %.0f, zstd -d --patch-from "
      "%.0f: %.2fx in turns (target at most 1.0): %s; peak RSS, KiB: %ld and %ld\n",
      1000 * applying.median_of(0), 1000 * applying.median_of(1), applying.ratio(0, 1),
      applying.ratio(0, 1) <= 1.0 ? "met" : "NOT met", applying.peak_kib[0], applying.peak_kib[1]);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3)
    fail("usage: patch_update_bench OLD_PROGRAM NEW_PROGRAM [FOLDER]");
  check_endpoints();
  const std::string base = argc > 3                       ? argv[3]
                           : fs::is_directory("/dev/shm") ? "/dev/shm"
                                                          : fs::temp_directory_path().string();
  const std::string work = base + "/patch-bench-" + std::to_string(::getpid());
  const std::string home = work + "/home";
  const std::string launcher = home + "/.velmorance/launcher";
  fs::create_directories(home + "/.velmorance");

  print_sizes("client_bootstrap from two commits", {argv[1], argv[2], work + "/program.zst"},
              work + "/scratch.zst");
  const std::string pairs = pairs_folder(work);
  const auto executables = system_executables();
  const Pair pair = make_pair(pairs, "64", argv[1], argv[2], 64 * mib, executables);
  print_sizes("64 MiB launcher of real executables", pair, work + "/scratch.zst");

  Offer offer;
  const loopback_update_server::Endpoints endpoints(offer);
  std::printf("the machine is shared and loaded: times are medians of runs taken in turns\n");

  const auto loopback = full_against_patched(offer, pair, false, launcher, home, 11);
  print_times("on loopback", loopback, pair, false);
  const auto paced = full_against_patched(offer, pair, true, launcher, home, 3);
  print_times("at 10 MiB/s", paced, pair, true);

  print_applying(pair, work, home);
  const Pair large = make_pair(pairs, "256", argv[1], argv[2], 256 * mib, executables);
  make_patch(large);
  const auto large_runs = full_against_patched(offer, large, false, launcher, home, 1);
  std::printf(
      "(d) peak RSS of the bootstrap, KiB: 64 MiB update full %ld, patched %ld; 256 MiB update "
      "full %ld, patched %ld\n",
      loopback.peak_kib[0], loopback.peak_kib[1], large_runs.peak_kib[0], large_runs.peak_kib[1]);
  fs::remove_all(work);
}
