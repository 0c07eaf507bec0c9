#pragma once

// The update server that a benchmark of the real client_bootstrap talks to: the bootstrap's
// built-in endpoints, which must be loopback ones with the test PKI's CA (scripts/bench builds
// it so). The primary answers the check over TLS with what the offer says; the fallback serves
// the release and its patch, at once or paced at 10 MiB/s.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/sha1.h"
#include "base/system.h"
#include "build_settings.h"
#include "paired_runs.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace loopback_update_server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 10 MiB/s: 160 KiB every 16 ms.
constexpr std::uint64_t paced_piece = 160 << 10;
constexpr auto paced_pause = 16ms;

inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

inline void check_endpoints() {
  const std::string fallback = shared::build_settings::fallback_endpoint;
  const std::string primary = shared::build_settings::primary_endpoint;
  const std::string ca_file = shared::build_settings::ca_file;
  if (!fallback.starts_with("http://127.0.0.1:") || !primary.starts_with("https://localhost:")) {
    paired_runs::fail("the bootstrap's endpoints are not loopback ones: " + primary + " " +
                      fallback);
  }
  if (ca_file.empty() || !fs::exists(fs::path(ca_file).parent_path() / "localhost.pem"))
    paired_runs::fail("the bootstrap does not trust the test PKI (build it with scripts/bench)");
}

inline std::string sha1_of_file(const std::string& path) {
  const auto file = shared::sys::open_read(path);
  return shared::sha1(*file).value();
}

// The file whole, at once or paced at 10 MiB/s.
inline test_support::Reply file_reply(const std::string& path, bool paced) {
  const std::uint64_t size = fs::file_size(path);
  test_support::Reply reply = test_support::Reply().send(test_support::response_head(
      200, {{"content-length", std::to_string(size)}, {"connection", "close"}}));
  if (!paced)
    return reply.send_file(path);
  for (std::uint64_t offset = 0; offset < size; offset += paced_piece)
    reply.send_file(path, offset, std::min(paced_piece, size - offset)).pause(paced_pause);
  return reply;
}

/// What the update server offers the next run: the release (and its signature, where there is
/// one beside it), and its patch when with_patch; nothing at all when current.
struct Offer {
  std::string release;
  std::string patch;
  std::string from_sha1;
  std::string release_sha1;
  bool with_patch = false;
  bool paced = false;
  bool current = false;
};

inline std::string answer_for(const Offer& offer, const test_support::TestServer& files) {
  if (offer.current)
    return R"({"url":"","len":0})";
  std::string answer = R"({"url":")" + files.url("/files/release") + R"(","len":)" +
                       std::to_string(fs::file_size(offer.release));
  if (offer.with_patch) {
    answer += R"(,"patch":{"url":")" + files.url("/files/patch") + R"(","len":)" +
              std::to_string(fs::file_size(offer.patch)) + R"(,"from":")" + offer.from_sha1 +
              R"(","sha1":")" + offer.release_sha1 + R"("})";
  }
  return answer + "}";
}

/// The two endpoints, answering by offer.
class Endpoints {
 public:
  explicit Endpoints(const Offer& offer) {
    const fs::path pki = fs::path(shared::build_settings::ca_file).parent_path();
    primary_ = std::make_unique<test_support::TestServer>(
        [&](const test_support::RecordedRequest&) {
          return test_support::Reply::answer(200, answer_for(offer, *files_));
        },
        test_support::TlsFiles{(pki / "localhost.pem").string(),
                               (pki / "localhost-key.pem").string()},
        port_of(shared::build_settings::primary_endpoint));
    files_ = std::make_unique<test_support::TestServer>(
        [&](const test_support::RecordedRequest& request) {
          if (request.target == "/files/release.minisig")
            return test_support::Reply::answer(200,
                                               test_support::read_file(offer.release + ".minisig"));
          return file_reply(request.target == "/files/patch" ? offer.patch : offer.release,
                            offer.paced);
        },
        std::nullopt, port_of(shared::build_settings::fallback_endpoint));
  }

  const test_support::TestServer& files() const { return *files_; }

 private:
  std::unique_ptr<test_support::TestServer> files_;
  std::unique_ptr<test_support::TestServer> primary_;
};

/// The launcher the player has, put back before each run: a new file, as the one before may
/// still be running.
inline void install_launcher(const std::string& from, const std::string& launcher) {
  for (const char* suffix : {"", ".download", ".patch", ".minisig"})
    fs::remove(launcher + suffix);
  fs::copy_file(from, launcher);
  fs::permissions(launcher, fs::perms(0755));
}

}  // namespace loopback_update_server
