// The added cost of checking a download's minisign signature: the update procedure installs a
// 256 MiB file from a loopback server, once with no update key and once with one (the file
// signed by minisign's default, prehashed "ED" form, and by its legacy "Ed" form), and the
// check alone takes the same bytes in the download's 256 KiB pieces and verifies them (its
// BLAKE2b-512 hash is computed on a thread of its own), all in turns. A signed download cannot
// be faster than the slower of the two; the processor time of each shows what the machine's
// load does to the overlap. Then a smaller release paced at 10 MiB/s, unsigned against signed.
// The files go to the directory given as the argument, else to memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client_bootstrap/player_messages.h"
#include "quiet_stdout.h"
#include "random_file.h"
#include "scratch_dir.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/signature_check.h"
#include "shared/update/download_bootstrap.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using shared::UpdateSettings;
using shared::minisign::PublicKey;
using test_support::RecordedRequest;
using test_support::Reply;
namespace fs = std::filesystem;

constexpr int runs = 9;
constexpr std::size_t release_size = 256 << 20;
// At 10 MiB/s, in fewer runs.
constexpr int paced_runs = 3;
constexpr std::size_t paced_size = 64 << 20;
constexpr std::size_t piece_size = 256 << 10;  // the download's

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "signed_download_bench: %s\n", text.c_str());
  std::exit(1);
}

void run_minisign(const std::string& arguments) {
  if (std::system(("minisign " + arguments + " >/dev/null").c_str()) != 0)
    fail("minisign " + arguments + " failed");
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Memory, when there is a tmpfs, so that the disk does not set the pace and hide the hash.
  const ScratchDir scratch(argc, argv, "signed-download-bench");
  const std::string& dir = scratch.path();

  const std::string release = dir + "/release";
  make_random_file(release, release_size);
  run_minisign("-G -W -p '" + dir + "/update.pub' -s '" + dir + "/update.key'");
  const std::string public_key_file = read_text(dir + "/update.pub");
  const auto key_line_start = public_key_file.find('\n') + 1;
  const auto key = PublicKey::parse(public_key_file.substr(
      key_line_start, public_key_file.find('\n', key_line_start) - key_line_start));
  if (!key)
    fail("minisign's public key does not parse: " + key.error().describe());
  // Signed as the bootstrap for Linux, which is what the runs below download.
  const std::string comment =
      "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:bootstrap\tos:linux";
  run_minisign("-S -s '" + dir + "/update.key' -m '" + release + "' -x '" + dir + "/hashed' -t '" +
               comment + "'");
  run_minisign("-S -l -s '" + dir + "/update.key' -m '" + release + "' -x '" + dir +
               "/legacy' -t '" + comment + "'");
  const std::string hashed_signature = read_text(dir + "/hashed");
  const std::string legacy_signature = read_text(dir + "/legacy");
  const std::string* signature = &hashed_signature;
  // A smaller release for the paced runs, which take as long as the network does.
  const std::string paced_release = dir + "/paced-release";
  make_random_file(paced_release, paced_size);
  run_minisign("-S -s '" + dir + "/update.key' -m '" + paced_release + "' -x '" + dir +
               "/paced-hashed' -t '" + comment + "'");
  const std::string paced_signature = read_text(dir + "/paced-hashed");
  bool paced = false;

  test_support::TestServer server([&](const RecordedRequest& request) {
    const std::size_t size = paced ? paced_size : release_size;
    if (request.target == "/release") {
      Reply reply;
      reply.send(test_support::response_head(
          200, {{"content-length", std::to_string(size)}, {"connection", "close"}}));
      if (!paced)
        return reply.send_file(release);
      // A mebibyte every tenth of a second.
      for (std::size_t at = 0; at < size; at += 1 << 20)
        reply.send_file(paced_release, at, 1 << 20).pause(std::chrono::milliseconds(100));
      return reply;
    }
    if (request.target == "/release.minisig")
      return Reply::answer(200, paced ? paced_signature : *signature);
    return Reply::answer(200, R"({"url":"http://127.0.0.1:)" + std::to_string(server.port()) +
                                  R"(/release","len":)" + std::to_string(size) + "}");
  });
  using std::chrono::seconds;
  UpdateSettings settings{
      .primary_endpoint = server.url(""),
      .fallback_endpoint = server.url("/"),
      .check = {seconds(5), seconds(5)},
      .download = {seconds(15), seconds(15)},
      .tries = 1,
      .ca_file = {},
      .update_keys = std::nullopt,
  };
  const std::string target = dir + "/installed";
  const shared::model::FileSignature bootstrap{"/bench/bootstrap", std::string(40, '0'), 0};
  // The processor time of the whole process (the server's threads too), so that what the
  // machine's load does to the wall time can be told from what the signature adds.
  double last_cpu = 0;
  const auto download = [&](std::optional<PublicKey> update_key, const std::string* with) {
    settings.update_keys =
        update_key ? std::optional(shared::minisign::KeyList(*update_key)) : std::nullopt;
    signature = with;
    // With the signature kept beside it, so that a release signed a second earlier than the
    // one before is not refused as older.
    fs::remove(target);
    fs::remove(target + ".minisig");
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    if (!shared::download_bootstrap(settings, shared::Caller::Launcher, std::nullopt, bootstrap,
                                    target,
                                    client_bootstrap::download_texts(shared::Caller::Launcher)))
      fail("the update procedure failed");
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    if (fs::file_size(target) != (paced ? paced_size : release_size))
      fail("the download was not installed whole");
    last_cpu = cpu_seconds() - cpu_before;
    return elapsed;
  };

  // The check alone, over the same bytes in memory, piece by piece as the download feeds it.
  const std::string bytes = read_text(release);
  const auto check_alone = [&] {
    const auto all = std::as_bytes(std::span(bytes));
    auto check = shared::minisign::SignatureCheck::create(*key);
    if (!check)
      fail(check.error().describe());
    const double cpu_before = cpu_seconds();
    const auto started = Clock::now();
    for (std::size_t at = 0; at < all.size(); at += piece_size)
      check->update(all.subspan(at, std::min(piece_size, all.size() - at)));
    const auto file = shared::sys::open_read(release);
    if (!file)
      fail(file.error().describe());
    if (auto verified = std::move(*check).verify(hashed_signature, *file); !verified)
      fail("the hashed bytes do not verify: " + verified.error().describe());
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    last_cpu = cpu_seconds() - cpu_before;
    return elapsed;
  };

  // In turns, so that a change in the machine's load falls on all of them.
  std::vector<double> unsigned_times, hashed_times, legacy_times, hash_times;
  std::vector<double> unsigned_cpu, hashed_cpu, hash_cpu;
  std::vector<double> hashed_ratios, legacy_ratios, bound_ratios;
  {
    const QuietStdout quiet;
    for (int i = 0; i < runs; ++i) {
      unsigned_times.push_back(download(std::nullopt, &hashed_signature));
      unsigned_cpu.push_back(last_cpu);
      hashed_times.push_back(download(*key, &hashed_signature));
      hashed_cpu.push_back(last_cpu);
      legacy_times.push_back(download(*key, &legacy_signature));
      hash_times.push_back(check_alone());
      hash_cpu.push_back(last_cpu);
      hashed_ratios.push_back(hashed_times.back() / unsigned_times.back());
      legacy_ratios.push_back(legacy_times.back() / unsigned_times.back());
      bound_ratios.push_back(hashed_times.back() /
                             std::max(unsigned_times.back(), hash_times.back()));
    }
  }

  const double plain = median(unsigned_times);
  const double hash = median(hash_times);
  const double mebibytes = release_size / double(1 << 20);
  std::printf(
      "256 MiB download to %s; the machine is shared and loaded: medians of %d runs in turns\n",
      scratch.base().c_str(), runs);
  std::printf(
      "signed \"ED\" %.3f s, unsigned %.3f s (%.0f MiB/s): %.3fx; "
      "signed \"Ed\" %.3f s: %.3fx\n",
      median(hashed_times), plain, mebibytes / plain, median(hashed_ratios), median(legacy_times),
      median(legacy_ratios));
  std::printf(
      "the \"ED\" check alone over the same bytes in memory, 256 KiB pieces: %.3f s (%.0f MiB/s); "
      "signed \"ED\" is %.3fx the slower of it and the unsigned download (target at most 1.05)\n",
      hash, mebibytes / hash, median(bound_ratios));

  std::printf(
      "processor time, whole process: unsigned %.3f s, signed \"ED\" %.3f s, the check alone "
      "%.3f s: signed less unsigned and the check is %.3f s (reading the file back)\n",
      median(unsigned_cpu), median(hashed_cpu), median(hash_cpu),
      median(hashed_cpu) - median(unsigned_cpu) - median(hash_cpu));

  std::vector<double> paced_unsigned, paced_signed, paced_ratios;
  paced = true;
  {
    const QuietStdout quiet;
    for (int i = 0; i < paced_runs; ++i) {
      paced_unsigned.push_back(download(std::nullopt, &hashed_signature));
      paced_signed.push_back(download(*key, &hashed_signature));
      paced_ratios.push_back(paced_signed.back() / paced_unsigned.back());
    }
  }
  std::printf(
      "64 MiB paced at 10 MiB/s, medians of %d runs in turns: signed \"ED\" %.3f s, unsigned "
      "%.3f s: %.3fx (target at most 1.02)\n",
      paced_runs, median(paced_signed), median(paced_unsigned), median(paced_ratios));
}
