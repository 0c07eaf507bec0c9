// How the cost of each way through a run grows with the launcher: for launchers of 1, 16, 256
// and 1024 MiB in memory (tmpfs), the real client_bootstrap and client_bootstrap_signed against
// the loopback update server, each way in turns with its floor, the standard tools that do the
// least the way must do, run beside it on the same files:
//   no update due:   sha1sum of the launcher (the run hashes it before it asks)
//   full download:   sha1sum of the installed launcher, then curl -o and sync of the release;
//                    signed: the larger of that and b2sum (BLAKE2b-512), which may run beside it
//   patched update:  sha1sum, then zstd -d --patch-from; signed: the larger of it and b2sum
// Time and peak RSS of each, and the median over the turns of each run's time over its floor's.
// Usage: scaling_bench [FOLDER] (default: memory); SCALING_BENCH_SIZES="1 16" for some of the
// sizes, in MiB.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_update_server.h"
#include "paired_runs.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using loopback_update_server::Offer;
using paired_runs::Command;
using paired_runs::Side;

constexpr std::uint64_t mib = 1 << 20;

// A launcher of size bytes that runs: true(1), then pseudo-random bytes. The release has a
// few bytes changed in every mebibyte, as a rebuild would, so that its patch is small but
// reaches through the whole base.
void make_launcher(const std::string& path, std::uint64_t size, bool release) {
  std::string bytes = test_support::read_file("/usr/bin/true");
  std::mt19937_64 random(1);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(mib / 8);
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < size; ++n) {
    std::ranges::generate(block, random);
    if (release)
      block[n % block.size()] ^= 0x5a5a5a5a5a5a5a5a;
    bytes.append(reinterpret_cast<const char*>(block.data()), mib);
    const std::uint64_t count = std::min<std::uint64_t>(bytes.size(), size - written);
    out.write(bytes.data(), static_cast<std::streamsize>(count));
    written += count;
    bytes.clear();
  }
  fs::permissions(path, fs::perms(0755));
}

void run(const Command& command, const std::string& home) {
  paired_runs::measure(command, home);
}

// The files of one size: base (installed), release, the patch and the release's signature.
struct Files {
  std::string base;
  std::string release;
  std::string patch;
};

Files make_files(const std::string& folder, std::uint64_t size, const std::string& home) {
  const Files files{folder + "/base", folder + "/release", folder + "/patch"};
  make_launcher(files.base, size, false);
  make_launcher(files.release, size, true);
  // A long window only where the base needs one: it would make small frames ask for more.
  Command zstd{"/usr/bin/zstd", "-q", "-f",       "-3", "--patch-from=" + files.base,
               files.release,   "-o", files.patch};
  if (size > 64 * mib)
    zstd.insert(zstd.begin() + 3, "--long=31");
  run(zstd, home);
  const std::string comment =
      "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:launcher\tos:linux";
  run({"/usr/bin/minisign", "-S", "-s", std::string(UPDATE_KEY_DIR) + "/update.key", "-m",
       files.release, "-x", files.release + ".minisig", "-t", comment},
      home);
  return files;
}

// One way and its floor, by their places among the sides: what must come first (hashing the
// installed launcher for the check) and then the larger of what can run side by side.
struct Way {
  const char* name;
  const char* floor;
  std::size_t side;
  std::vector<std::size_t> first;
  std::vector<std::size_t> beside;
};

struct Cell {
  double seconds;
  double ratio;
  long peak_kib;
};

Cell cell_of(const paired_runs::Comparison& times, const Way& way) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < times.times[way.side].size(); ++i) {
    double beside = 0;
    for (const std::size_t f : way.beside)
      beside = std::max(beside, times.times[f][i]);
    double floor = beside;
    for (const std::size_t f : way.first)
      floor += times.times[f][i];
    ratios.push_back(times.times[way.side][i] / floor);
  }
  return {times.median_of(way.side), paired_runs::median(ratios), times.peak_kib[way.side]};
}

int runs_for(std::uint64_t size) {
  return size <= 16 * mib ? 7 : size <= 256 * mib ? 5 : 3;
}

std::vector<std::uint64_t> sizes() {
  const char* chosen = std::getenv("SCALING_BENCH_SIZES");
  std::istringstream in(chosen && *chosen ? chosen : "1 16 256 1024");
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t size = 0; in >> size;)
    sizes.push_back(size * mib);
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  loopback_update_server::check_endpoints();
  const std::string base = argc > 1                       ? argv[1]
                           : fs::is_directory("/dev/shm") ? "/dev/shm"
                                                          : fs::temp_directory_path().string();
  const std::string work = base + "/scaling-bench-" + std::to_string(::getpid());
  const std::string home = work + "/home";
  const std::string launcher = home + "/.velmorance/launcher";
  fs::create_directories(home + "/.velmorance");

  Offer offer;
  const loopback_update_server::Endpoints endpoints(offer);
  const std::string url = endpoints.files().url("/files/release");
  const std::string fetched = work + "/fetched";
  const std::string applied = work + "/applied";

  const std::vector<Way> ways = {
      {"no update due", "sha1sum", 0, {}, {1}},
      {"full download, unsigned", "sha1sum, then curl -o + sync", 2, {1}, {3}},
      {"full download, signed", "sha1sum, then curl -o + sync beside b2sum", 4, {1}, {3, 5}},
      {"patched update, unsigned", "sha1sum, then zstd -d --patch-from", 6, {1}, {7}},
      {"patched update, signed", "sha1sum, then zstd -d --patch-from beside b2sum", 8, {1}, {7, 5}},
  };
  std::vector<std::vector<Cell>> cells(ways.size());
  std::vector<long> floor_kib[9];
  const std::vector<std::uint64_t> chosen = sizes();
  for (const std::uint64_t size : chosen) {
    const std::string folder = work + "/" + std::to_string(size / mib);
    fs::create_directories(folder);
    const Files files = make_files(folder, size, home);
    const std::string from_sha1 = loopback_update_server::sha1_of_file(files.base);
    const std::string release_sha1 = loopback_update_server::sha1_of_file(files.release);
    const auto way = [&](const char* program, const std::string& installed, bool current,
                         bool with_patch) {
      return Side{{program}, [&, installed, current, with_patch] {
                    loopback_update_server::install_launcher(installed, launcher);
                    offer = {.release = files.release,
                             .patch = files.patch,
                             .from_sha1 = from_sha1,
                             .release_sha1 = release_sha1,
                             .with_patch = with_patch,
                             .current = current};
                  }};
    };
    const auto removing = [](Command command, const std::string& output) {
      return Side{std::move(command), [output] { fs::remove(output); }};
    };
    const std::string patch_from = "--patch-from=" + files.base;
    const std::vector<Side> sides = {
        way(CLIENT_BOOTSTRAP_PATH, files.release, true, false),
        {{"/usr/bin/sha1sum", files.release}},
        way(CLIENT_BOOTSTRAP_PATH, files.base, false, false),
        removing({"/bin/sh", "-c", "curl -sS -o \"$0\" \"$1\" && sync \"$0\"", fetched, url},
                 fetched),
        way(CLIENT_BOOTSTRAP_SIGNED_PATH, files.base, false, false),
        {{"/usr/bin/b2sum", files.release}},
        way(CLIENT_BOOTSTRAP_PATH, files.base, false, true),
        removing({"/usr/bin/zstd", "-q", "-d", "-f", "--long=31", patch_from, files.patch, "-o",
                  applied},
                 applied),
        way(CLIENT_BOOTSTRAP_SIGNED_PATH, files.base, false, true),
    };
    const auto times = paired_runs::compare(sides, home, runs_for(size));
    for (std::size_t w = 0; w < ways.size(); ++w)
      cells[w].push_back(cell_of(times, ways[w]));
    for (std::size_t s = 0; s < sides.size(); ++s)
      floor_kib[s].push_back(times.peak_kib[s]);
    std::printf("%llu MiB done (%d runs of each in turns)\n",
                static_cast<unsigned long long>(size / mib), runs_for(size));
    fs::remove_all(folder);
  }

  std::printf("\n| way (floor) |");
  for (const std::uint64_t size : chosen)
    std::printf(" %llu MiB |", static_cast<unsigned long long>(size / mib));
  std::printf("\n|---|");
  for (std::size_t i = 0; i < chosen.size(); ++i)
    std::printf("---|");
  std::printf("\n");
  for (std::size_t w = 0; w < ways.size(); ++w) {
    std::printf("| %s (%s) |", ways[w].name, ways[w].floor);
    for (const Cell& cell : cells[w])
      std::printf(" %.3f s, %.2fx, %.1f MiB |", cell.seconds, cell.ratio, cell.peak_kib / 1024.0);
    std::printf("\n");
  }
  const std::pair<const char*, std::size_t> floors[] = {
      {"sha1sum", 1}, {"curl -o, sync", 3}, {"b2sum", 5}, {"zstd -d --patch-from", 7}};
  for (const auto& [name, side] : floors) {
    std::printf("| peak RSS of %s |", name);
    for (const long kib : floor_kib[side])
      std::printf(" %.1f MiB |", kib / 1024.0);
    std::printf("\n");
  }
  fs::remove_all(work);
}
