// A large download over a connection that breaks off again and again: the update procedure
// installs a 256 MiB file from a loopback file server that honours ranges, through a relay that
// cuts every connection after 48 MiB, with the real five tries. It must complete, and the bytes
// that came over the wire must be at most 1.05 times the file's size: each retry asks only for
// the rest. The files go to the directory given as the argument, else to memory.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client_bootstrap/player_messages.h"
#include "quiet_stdout.h"
#include "random_file.h"
#include "scratch_dir.h"
#include "shared/update/download_bootstrap.h"
#include "support/cutting_relay.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using shared::UpdateSettings;
using test_support::RecordedRequest;
using test_support::Reply;
namespace fs = std::filesystem;

constexpr int runs = 3;
constexpr std::uint64_t release_size = std::uint64_t{256} << 20;
constexpr std::uint64_t cut_every = std::uint64_t{48} << 20;
constexpr double wire_target = 1.05;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "resumed_download_bench: %s\n", text.c_str());
  std::exit(1);
}

bool same_contents(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  std::vector<char> one(1 << 20), other(1 << 20);
  for (;;) {
    first.read(one.data(), static_cast<std::streamsize>(one.size()));
    second.read(other.data(), static_cast<std::streamsize>(other.size()));
    if (first.gcount() != second.gcount() ||
        !std::equal(one.begin(), one.begin() + first.gcount(), other.begin()))
      return false;
    if (first.gcount() == 0)
      return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch(argc, argv, "resumed-download-bench");
  const std::string& dir = scratch.path();
  const std::string release = dir + "/release";
  make_random_file(release, release_size);

  test_support::TestServer files([&](const RecordedRequest& request) {
    return test_support::file_reply(request, release, {});
  });

  std::printf("256 MiB download, every connection cut after 48 MiB, %d runs\n", runs);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const test_support::CuttingRelay relay(files.port(),
                                           [](const std::string&) { return cut_every; });
    const std::string url = relay.url("/release");
    test_support::TestServer check([&](const RecordedRequest&) {
      return Reply::answer(
          200, "{\"url\":\"" + url + "\",\"len\":" + std::to_string(release_size) + "}");
    });
    using std::chrono::seconds;
    const UpdateSettings settings{
        .primary_endpoint = check.url(""),
        .fallback_endpoint = check.url("/"),
        .check = {seconds(5), seconds(5)},
        .download = {seconds(15), seconds(15)},
        .tries = 5,
        .ca_file = {},
        .update_keys = std::nullopt,
    };
    const std::string target = dir + "/installed";
    fs::remove(target);
    const auto started = Clock::now();
    {
      const QuietStdout quiet;
      if (!shared::download_bootstrap(settings, shared::Caller::Launcher, std::nullopt,
                                      {"/bench/bootstrap", std::string(40, '0'), 0}, target,
                                      client_bootstrap::download_texts(shared::Caller::Launcher)))
        fail("the update procedure failed");
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    if (!same_contents(target, release))
      fail("the installed file differs from the release");
    const double wire = static_cast<double>(relay.bytes_from_server()) / release_size;
    std::printf(
        "run %d: completed in %.3f s over %zu connections; %llu bytes on the wire, %.6fx the "
        "file's size (target at most %.2fx)\n",
        run + 1, times.back(), relay.requests().size(),
        static_cast<unsigned long long>(relay.bytes_from_server()), wire, wire_target);
    if (wire > wire_target)
      fail("more bytes on the wire than the target");
  }
  std::ranges::sort(times);
  std::printf("median %.3f s\n", times[times.size() / 2]);
}
