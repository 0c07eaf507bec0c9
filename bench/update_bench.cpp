// Whole runs of client_bootstrap against loopback update servers, each beside the standard
// tools doing the same job, run in turns so that a change in the machine's load falls on both:
// (a) a run with no update due and a 64 MiB launcher, beside `openssl sha1` of the two files
// (the hashing floor) and beside sha1sum + curl + starting the launcher; (b) the same with the
// update server's accept and answer each delayed, as over a distant link; (c) a 256 MiB
// download to the disk, beside `curl -o` and `curl -o` followed by `sync` of the file (the
// bootstrap syncs what it installs), and the peak memory of a 16 MiB and a 256 MiB download.
//
// The bootstrap talks to its built-in endpoints, so they must be loopback ones and its CA file
// the test PKI's (scripts/bench builds it so); the primary endpoint is served over TLS with the
// PKI's localhost certificate, the fallback serves the files. The downloads go to the directory
// given as the argument, else to the system's temporary directory; the rest to memory.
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
#include <functional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "paired_runs.h"
#include "support/test_server.h"

extern char** environ;

namespace {

using test_support::RecordedRequest;
using test_support::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int runs = 11;
constexpr auto link_delay = 20ms;

using paired_runs::Command;
using paired_runs::Side;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "update_bench: %s\n", text.c_str());
  std::exit(1);
}

paired_runs::Comparison compare(const std::vector<Side>& sides, const std::string& home) {
  return paired_runs::compare(sides, home, runs);
}

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// An executable that exits at once, padded to size: true(1) with zeros after it. A new file,
// as the one before may still be running.
void make_launcher(const std::string& path, std::uintmax_t size) {
  fs::remove(path);
  fs::copy_file("/usr/bin/true", path);
  fs::resize_file(path, size);
  fs::permissions(path, fs::perms(0755));
}

double ms(double seconds) {
  return seconds * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string bootstrap = CLIENT_BOOTSTRAP_PATH;
  const std::string fallback = shared::build_settings::fallback_endpoint;
  const std::string primary = shared::build_settings::primary_endpoint;
  const std::string ca_file = shared::build_settings::ca_file;
  if (!fallback.starts_with("http://127.0.0.1:") || !primary.starts_with("https://localhost:")) {
    fail("the bootstrap's endpoints are not loopback ones: " + primary + " " + fallback);
  }
  const fs::path pki = fs::path(ca_file).parent_path();
  if (ca_file.empty() || !fs::exists(pki / "localhost.pem"))
    fail("the bootstrap does not trust the test PKI (build it with scripts/bench)");

  // Memory, when there is a tmpfs, so that the disk does not set the pace of the hashing.
  const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  const std::string home = base + "/update-bench-" + std::to_string(::getpid());
  const std::string dir = home + "/.velmorance";
  const std::string launcher = dir + "/launcher";
  const std::string served = home + "/served-launcher";
  fs::create_directories(dir);
  const std::string disk_base = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  const std::string disk_home = disk_base + "/update-bench-" + std::to_string(::getpid());
  fs::create_directories(disk_home + "/.velmorance");

  std::string answer = R"({"url":"","len":0})";
  std::chrono::milliseconds answer_delay{0};
  const auto check_answer = [&](const RecordedRequest&) {
    Reply reply = Reply().pause(answer_delay);
    const Reply whole = Reply::answer(200, answer);
    reply.steps.insert(reply.steps.end(), whole.steps.begin(), whole.steps.end());
    return reply;
  };
  test_support::TestServer primary_server(
      check_answer,
      test_support::TlsFiles{(pki / "localhost.pem").string(),
                             (pki / "localhost-key.pem").string()},
      port_of(primary));
  test_support::TestServer files_server(
      [&](const RecordedRequest& request) {
        if (request.target == "/files/launcher") {
          return Reply()
              .send(test_support::response_head(
                  200, {{"content-length", std::to_string(fs::file_size(served))},
                        {"connection", "close"}}))
              .send_file(served);
        }
        return check_answer(request);
      },
      std::nullopt, port_of(fallback));
  const std::string file_url = files_server.url("/files/launcher");
  std::printf("the machine is shared and loaded: times are medians of %d runs taken in turns\n",
              runs);

  // (a) No update due, a 64 MiB launcher: hash both files, ask, start the launcher.
  make_launcher(launcher, 64 << 20);
  const std::string body =
      R"({"bootstrap":{"path":")" + bootstrap +
      R"(","hash":"0000000000000000000000000000000000000000","len":0},"launcher":null,"os":"linux","is_64_bit":true,"from_launcher":false})";
  const Command pipeline{
      "/bin/sh", "-c",
      "sha1sum '" + bootstrap + "' '" + launcher + "' >/dev/null && curl -s --cacert '" + ca_file +
          "' -X POST -H 'content-type: application/json' --data '" + body + "' '" + primary +
          "/update-check.php' >/dev/null && '" + launcher + "'"};
  const Command floor{"/usr/bin/openssl", "sha1", bootstrap, launcher};
  const auto no_update = compare({{{bootstrap}}, {floor}, {pipeline}}, home);
  std::printf(
      "(a) no update due, 64 MiB launcher, ms: bootstrap %.1f, openssl sha1 of both files %.1f: "
      "%.2fx the hashing floor (target at most 1.25); sha1sum+curl pipeline %.1f: %.2fx\n",
      ms(no_update.median_of(0)), ms(no_update.median_of(1)), no_update.ratio(0, 1),
      ms(no_update.median_of(2)), no_update.ratio(0, 2));

  // (b) The same over a slow link: the primary's accept and answer each come late.
  const auto slow = [&](bool on) {
    return [&, on] {
      primary_server.delay_accepts(on ? link_delay : 0ms);
      answer_delay = on ? link_delay : 0ms;
    };
  };
  const auto delayed = compare({{{bootstrap}, slow(false)},
                                {{bootstrap}, slow(true)},
                                {pipeline, slow(false)},
                                {pipeline, slow(true)}},
                               home);
  slow(false)();
  const double link_ms = static_cast<double>(link_delay.count());
  std::printf(
      "(b) the same, the primary's accept and answer each %.0f ms late, ms: bootstrap %.1f -> "
      "%.1f, %+.1f (the accept waits beside the hashing); pipeline %.1f -> %.1f, %+.1f\n",
      link_ms, ms(delayed.median_of(0)), ms(delayed.median_of(1)), delayed.extra_ms(1, 0),
      ms(delayed.median_of(2)), ms(delayed.median_of(3)), delayed.extra_ms(3, 2));

  // (c) Downloads to the disk, and the peak memory of a 16 MiB against a 256 MiB one.
  const std::string disk_launcher = disk_home + "/.velmorance/launcher";
  const std::string curl_target = disk_home + "/curl-download";
  const auto download = [&](std::uintmax_t size) {
    make_launcher(served, size);  // started once it is installed
    answer = R"({"url":")" + file_url + R"(","len":)" + std::to_string(size) + "}";
    const Command curl{"/usr/bin/curl", "-s", "-o", curl_target, file_url};
    const Command curl_sync{"/bin/sh", "-c",
                            "/usr/bin/curl -s -o '" + curl_target + "' '" + file_url +
                                "' && sync '" + curl_target + "'"};
    const auto fresh = [&] {
      make_launcher(disk_launcher, 1 << 10);
      fs::remove(curl_target);
    };
    return compare({{{bootstrap}, fresh}, {curl_sync, fresh}, {curl, fresh}}, disk_home);
  };
  const auto large = download(256 << 20);
  const double mebibytes = 256.0;
  std::printf(
      "(c) 256 MiB download to %s, MiB/s: bootstrap %.0f, curl -o + sync %.0f: %.2fx (target at "
      "least 1.0); curl -o %.0f: %.2fx\n",
      disk_base.c_str(), mebibytes / large.median_of(0), mebibytes / large.median_of(1),
      large.ratio(1, 0), mebibytes / large.median_of(2), large.ratio(2, 0));
  const auto small = download(16 << 20);
  std::printf(
      "peak RSS of a 16 MiB / 256 MiB download, KiB: bootstrap %ld / %ld (target: the same), "
      "curl -o %ld / %ld\n",
      small.peak_kib[0], large.peak_kib[0], small.peak_kib[2], large.peak_kib[2]);
  std::printf("peak RSS with no update due, KiB: bootstrap %ld, openssl sha1 %ld\n",
              no_update.peak_kib[0], no_update.peak_kib[1]);
  answer = R"({"url":"","len":0})";
  fs::remove_all(home);
  fs::remove_all(disk_home);
}
