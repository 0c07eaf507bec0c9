// Whole runs of client_bootstrap against a loopback update server, each beside the standard
// tools doing the same job: (a) a run with no update due and a 64 MiB launcher, beside
// sha1sum + curl + starting the launcher; (b) a 256 MiB download, beside curl -o; and the
// bootstrap's peak memory (GNU time) for a 16 MiB and a 256 MiB download.
//
// The bootstrap talks to its built-in endpoints, so they must be loopback ones (the default
// build's are). The fallback endpoint is served; nothing listens at the primary, whose
// connection is refused at once.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "support/test_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using test_support::RecordedRequest;
using test_support::Reply;
namespace fs = std::filesystem;

constexpr int runs = 9;

struct Measurement {
  double seconds;
  long peak_kib;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "update_bench: %s\n", text.c_str());
  std::exit(1);
}

// Runs the command under GNU time and returns its wall time and peak resident set size.
Measurement measure(const std::vector<std::string>& command, const std::string& home) {
  const std::string rss_file = home + "/peak-rss";
  std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", rss_file};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings{"HOME=" + home, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& entry : env_strings)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto started = Clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    fail("cannot start /usr/bin/time");
  int status = 0;
  ::waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("command failed: " + command.front());
  std::ifstream rss(rss_file);
  long peak_kib = 0;
  rss >> peak_kib;
  return {seconds, peak_kib};
}

struct Pair {
  Measurement ours;
  Measurement theirs;
};

// Runs both commands in turns, so that a change in the machine's load falls on both sides;
// the median wall time and the largest peak of each. prepare runs before each of ours.
template <class Prepare>
Pair compare(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
             const std::string& home, Prepare prepare) {
  std::vector<double> our_times, their_times;
  Pair result{{0, 0}, {0, 0}};
  for (int i = 0; i < runs; ++i) {
    prepare();
    const Measurement mine = measure(ours, home);
    const Measurement other = measure(theirs, home);
    our_times.push_back(mine.seconds);
    their_times.push_back(other.seconds);
    result.ours.peak_kib = std::max(result.ours.peak_kib, mine.peak_kib);
    result.theirs.peak_kib = std::max(result.theirs.peak_kib, other.peak_kib);
  }
  std::ranges::sort(our_times);
  std::ranges::sort(their_times);
  result.ours.seconds = our_times[runs / 2];
  result.theirs.seconds = their_times[runs / 2];
  return result;
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// An executable that exits at once, padded to size: true(1) with zeros after it.
void make_launcher(const std::string& path, std::uintmax_t size) {
  fs::copy_file("/usr/bin/true", path, fs::copy_options::overwrite_existing);
  fs::resize_file(path, size);
  fs::permissions(path, fs::perms(0755));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bootstrap = argc > 1 ? argv[1] : CLIENT_BOOTSTRAP_PATH;
  const std::string fallback = shared::build_settings::fallback_endpoint;
  const std::string primary = shared::build_settings::primary_endpoint;
  if (!fallback.starts_with("http://127.0.0.1:") ||
      !(primary.starts_with("https://localhost:") || primary.starts_with("https://127.0.0.1:"))) {
    fail("the bootstrap's endpoints are not loopback ones: " + primary + " " + fallback);
  }

  // Where the files go: memory, when there is a tmpfs, so that the disk does not set the pace.
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  const std::string home = base + "/update-bench-" + std::to_string(::getpid());
  const std::string dir = home + "/.velmorance";
  const std::string launcher = dir + "/launcher";
  const std::string served = home + "/served-launcher";
  fs::create_directories(dir);

  std::string answer = R"({"url":"","len":0})";
  test_support::TestServer server(
      [&](const RecordedRequest& request) {
        if (request.target == "/files/launcher") {
          return Reply()
              .send(test_support::response_head(
                  200, {{"content-length", std::to_string(fs::file_size(served))},
                        {"connection", "close"}}))
              .send_file(served);
        }
        return Reply::answer(200, answer);
      },
      std::nullopt, port_of(fallback));
  const std::string check_url = fallback + "update-check.php";
  const std::string file_url = server.url("/files/launcher");
  std::printf("files in %s; times are medians of %d runs\n", base.c_str(), runs);

  // (a) No update due, a 64 MiB launcher: hash both files, ask, start the launcher.
  make_launcher(launcher, 64 << 20);
  const std::string body =
      R"({"bootstrap":{"path":")" + bootstrap +
      R"(","hash":"0000000000000000000000000000000000000000","len":0},"launcher":null,"os":"linux","is_64_bit":true,"from_launcher":false})";
  const std::string pipeline = "sha1sum '" + bootstrap + "' '" + launcher +
                               "' >/dev/null && curl -s -X POST -H 'content-type: "
                               "application/json' --data '" +
                               body + "' '" + check_url + "' >/dev/null && '" + launcher + "'";
  const Pair no_update = compare({bootstrap}, {"/bin/sh", "-c", pipeline}, home, [] {});
  std::printf(
      "(a) no update due, 64 MiB launcher, seconds: bootstrap %.3f, pipeline %.3f; "
      "bootstrap/pipeline %.2f (target below 1)\n",
      no_update.ours.seconds, no_update.theirs.seconds,
      no_update.ours.seconds / no_update.theirs.seconds);

  // (b) A 256 MiB download, and the peak memory against a 16 MiB one.
  const auto download = [&](std::uintmax_t size) {
    make_launcher(served, size);  // started once it is installed
    answer = R"({"url":")" + file_url + R"(","len":)" + std::to_string(size) + "}";
    return compare({bootstrap}, {"/usr/bin/curl", "-s", "-o", home + "/curl-download", file_url},
                   home, [&] { make_launcher(launcher, 1 << 10); });
  };
  const Pair large = download(256 << 20);
  const double mebibytes = 256.0;
  std::printf(
      "(b) 256 MiB download, MiB/s: bootstrap %.1f, curl -o %.1f; bootstrap/curl %.2f "
      "(target at least 0.9)\n",
      mebibytes / large.ours.seconds, mebibytes / large.theirs.seconds,
      large.theirs.seconds / large.ours.seconds);
  const Pair small = download(16 << 20);
  std::printf(
      "peak RSS of a 16 MiB / 256 MiB download, KiB: bootstrap %ld / %ld, curl -o %ld / "
      "%ld (target: the same for both sizes)\n",
      small.ours.peak_kib, large.ours.peak_kib, small.theirs.peak_kib, large.theirs.peak_kib);
  std::printf("peak RSS with no update due, KiB: bootstrap %ld, pipeline (largest process) %ld\n",
              no_update.ours.peak_kib, no_update.theirs.peak_kib);
  fs::remove_all(home);
}
