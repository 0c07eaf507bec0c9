/*
 * Puts simulated players on an nginx front with two update servers behind it, and tallies what
 * they got while a second release is published and one server is killed. The front is set up with
 * the first release, and a warm-up download goes through nginx before the players start. Each
 * player loops on a thread of its own: check for an update, pause, then fetch a patch or the whole
 * release. Meanwhile the calling thread takes in server logs and starts the publishing and the
 * kill at their times. Players count into tallies of their own, which are summed after their
 * threads are joined.
 */
#include "support/front_load.h"

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/system.h"
#include "shared/patch/zstd_patch.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"
#include "wire/update_response.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

/// The path of a URL that names the front.
std::string path_of(const std::string& url) {
  return url.substr(url.find('/', url.find("://") + 3));
}

/// The releases, the servers and the front, in a folder of their own.
class Front {
 public:
  Front(const FrontLoad& load)
      : pki_(make_localhost_pki(root_ / "pki")),
        first_(random_bytes(load.release_size, 1)),
        second_(first_) {
    // The next release: a rebuild that changed a little, so that a patch is made to it.
    second_.replace(second_.size() / 3, 4096, random_bytes(4096, 2));
    std::filesystem::create_directories(folder());
    publish(first_);
    // The servers and nginx each need the other's ports. The front's port is therefore picked
    // first and goes into the servers' public URL, and nginx starts last, once both servers can
    // tell their ports.
    const std::uint16_t port = free_loopback_port();
    for (int i = 0; i < 2; ++i) {
      servers_.push_back(std::make_unique<UpdateServerProcess>(UpdateServerProcess::Options{
          .folder = folder(),
          .cert_file = pki_.cert_file,
          .key_file = pki_.key_file,
          .extra_args = {"--public-url", "http://127.0.0.1:" + std::to_string(port),
                         "--trusted-proxy", "127.0.0.1"}}));
    }
    // The example's upstream block with a line for each server.
    const auto upstream = [this](int i) {
      return "server 127.0.0.1:" + std::to_string(servers_[i]->http_port()) +
             " max_fails=1 fail_timeout=5s;";
    };
    // The template's one upstream line becomes two, one for each server, while the bare
    // placeholder stands for the first server alone.
    nginx_ = std::make_unique<NginxServer>(
        replace_all(read_file(NGINX_EXAMPLE_PATH),
                    {{"@SERVER_NAMES@", "localhost 127.0.0.1"},
                     {"@HTTPS_PORT@", "127.0.0.1:" + std::to_string(free_loopback_port())},
                     {"@HTTP_PORT@", "127.0.0.1:" + std::to_string(port)},
                     {"@CERTIFICATE@", pki_.cert_file},
                     {"@CERTIFICATE_KEY@", pki_.key_file},
                     {"@CACHE_FOLDER@", root_ / "nginx-cache"},
                     {"    server @UPDATE_SERVER@ max_fails=1 fail_timeout=5s;",
                      "    " + upstream(0) + "\n    " + upstream(1)},
                     {"@UPDATE_SERVER@", "127.0.0.1:" + std::to_string(servers_[0]->http_port())}}),
        port);
  }

  std::string folder() const { return root_ / "release"; }
  std::uint16_t port() const { return nginx_->port(); }
  const std::string& first() const { return first_; }
  const std::string& second() const { return second_; }
  std::string scratch(const std::string& name) const { return root_ / name; }

  // Runs in the constructor before the servers exist, and later on the publishing thread while
  // they serve. It touches none of the members that the log reading or the kill change, so it
  // takes no lock.
  void publish(const std::string& bytes) {
    const std::string file = root_ / "to-publish";
    write_file(file, bytes);
    const auto published =
        run_process(UPDATE_SERVER_PATH,
                    {.args = {"publish", "--folder", folder(), "--os", "linux", "--file", file}});
    if (published.exit_status != 0)
      throw std::runtime_error("publish failed: " + published.err);
  }

  /// Takes in the servers' logs, so that none waits on a full pipe.
  void drain_logs() {
    // A killed server leaves an empty slot, which is skipped. Call this and kill_one() from the
    // same thread, as nothing guards the list.
    for (auto& server : servers_) {
      if (server)
        server->read_pending();
    }
  }
  /// Whether this is the first download of the URL by any player.
  bool first_download(const std::string& url) {
    const std::lock_guard lock(downloaded_guard_);
    // The insertion reports true for one caller per URL, even when several players ask at once.
    return downloaded_.insert(url).second;
  }

  // May be called once: the slot is empty afterwards, and a second call would go through a null
  // pointer.
  void kill_one() {
    servers_[0]->kill();
    servers_[0].reset();
  }

 private:
  // Declared first because the certificates are made inside it, and so destroyed last, after nginx
  // and the servers that use its files.
  TempDir root_;
  LocalhostPki pki_;
  std::string first_;
  std::string second_;
  std::vector<std::unique_ptr<UpdateServerProcess>> servers_;
  std::unique_ptr<NginxServer> nginx_;
  std::mutex downloaded_guard_;
  std::set<std::string> downloaded_;  // URLs, under downloaded_guard_
};

// A null pointer describes a player without a launcher; otherwise the hash and length come from
// the given bytes.
std::string check_body(const std::string* installed) {
  const std::string launcher = installed ? R"({"path":"/home/p/.velmorance/launcher","hash":")" +
                                               sha1_of(*installed) + R"(","len":)" +
                                               std::to_string(installed->size()) + "}"
                                         : "null";
  return R"({"bootstrap":{"path":"/home/p/bootstrap","hash":"0123456789abcdef0123456789abcdef01234567","len":7},"launcher":)" +
         launcher + R"(,"os":"linux","is_64_bit":true,"from_launcher":false})";
}

/// One player thread's part of the tally.
class Player {
 public:
  // The number seeds the player's choices and names its patch file, so that no two threads write
  // the same file. The front and the load are kept as pointers and must outlive the player.
  Player(Front& front, const FrontLoad& load, int number)
      : front_(&front),
        load_(&load),
        client_("127.0.0.1", front.port()),
        random_(static_cast<unsigned>(number)),
        patch_file_(front.scratch("patch-" + std::to_string(number))) {
    client_.set_keep_alive(true);
    client_.set_read_timeout(10, 0);
  }

  void run(const std::atomic<bool>& stop) {
    // The flag is looked at between rounds, so a round under way still runs to its end, pause and
    // download included.
    while (!stop)
      play_once();
  }
  const FrontTally& tally() const { return tally_; }

 private:
  void fail(std::uint64_t& count, const std::string& what) {
    ++count;
    if (tally_.first_failure.empty())
      tally_.first_failure = what;
  }

  // A new player, with nothing installed or with the first release.
  void play_once() {
    // About one round in three plays a player who has the first release.
    const bool has_first = random_() % 3 == 0;
    const auto answered =
        client_.Post("/update-check.php", check_body(has_first ? &front_->first() : nullptr),
                     "application/json");
    ++tally_.checks;
    if (!answered || answered->status != 200) {
      return fail(tally_.failed_checks,
                  "check: " + (answered ? std::to_string(answered->status)
                                        : httplib::to_string(answered.error())));
    }
    const auto answer = shared::decode_update_response(answered->body);
    if (!answer)
      return fail(tally_.failed_checks, "check answer: " + answered->body);
    // An empty URL means there is nothing to fetch; the round ends as a check without a failure.
    if (answer->url.empty())
      return;
    std::this_thread::sleep_for(load_->pause);
    // When the patch fails in any way the whole release is fetched too, so one round can count two
    // downloads.
    if (answer->patch && has_first && patched(*answer))
      return;
    download(*answer);
  }

  // Whether the patch made the release; false to fetch the whole of it, as the bootstrap does.
  bool patched(const shared::UpdateResponse& answer) {
    const auto got = client_.Get(path_of(answer.patch->url));
    ++tally_.downloads;
    // A missing patch has a count of its own and is not among the failed downloads.
    if (got && got->status == 404) {
      fail(tally_.patch_404s, "patch 404: " + answer.patch->url);
      return false;
    }
    if (!got || got->status != 200 || got->body.size() != answer.patch->len) {
      fail(tally_.failed_downloads, "patch download: " + answer.patch->url);
      return false;
    }
    tally_.bytes += got->body.size();
    write_file(patch_file_, got->body);
    const auto patch = shared::sys::open_read(patch_file_);
    shared::Sha1Digest digest;
    // The output is hashed piece by piece as it is made, not stored. A patch file that cannot be
    // opened becomes an error here and counts as mismatched, like a wrong hash.
    const auto applied =
        patch
            ? shared::apply_zstd_patch(
                  std::as_bytes(std::span(front_->first())), *patch, answer.len,
                  [&digest](std::span<const std::byte> piece) -> std::expected<void, std::string> {
                    digest.update(piece);
                    return {};
                  })
            : std::unexpected(std::string("cannot open the patch"));
    if (!applied || std::move(digest).finish() != answer.patch->sha1) {
      fail(tally_.mismatched, "patch gave other bytes: " + answer.patch->url);
      return false;
    }
    ++tally_.patches;
    return true;
  }

  void download(const shared::UpdateResponse& answer) {
    static const std::regex named(R"(/releases/linux/([0-9a-f]{40})/)");
    std::smatch sha1;
    const auto got = client_.Get(path_of(answer.url));
    ++tally_.downloads;
    if (!got || got->status != 200 || got->body.size() != answer.len)
      return fail(tally_.failed_downloads, "download: " + answer.url);
    tally_.bytes += got->body.size();
    tally_.release_bytes += got->body.size();
    // Asked before the cache header is read, so a hit uses up the URL's first download as well. If
    // two players both miss on a new URL, the first to get here counts as filling the cache, and
    // the other's bytes go into release_bytes but neither of the two finer counts.
    const bool first = front_->first_download(answer.url);
    if (got->get_header_value("X-Cache-Status") == "HIT")
      tally_.cached_release_bytes += got->body.size();
    else if (first)
      tally_.filling_release_bytes += got->body.size();
    // The release's SHA-1 is part of its URL, and the body must match it. The search comes first
    // because sha1[1] has a value only after a match.
    if (!std::regex_search(answer.url, sha1, named) || sha1_of(got->body) != sha1[1].str())
      return fail(tally_.mismatched, "download gave other bytes: " + answer.url);
    if (sha1[1].str() == sha1_of(front_->second()))
      ++tally_.second_release;
  }

  Front* front_;
  const FrontLoad* load_;
  httplib::Client client_;
  std::minstd_rand random_;
  std::string patch_file_;
  FrontTally tally_;
};

// The elapsed time is left to the caller. The failure text kept is that of the first player in
// order who had one, not the earliest in time.
void add(FrontTally& total, const FrontTally& part) {
  total.checks += part.checks;
  total.failed_checks += part.failed_checks;
  total.downloads += part.downloads;
  total.failed_downloads += part.failed_downloads;
  total.mismatched += part.mismatched;
  total.patch_404s += part.patch_404s;
  total.patches += part.patches;
  total.second_release += part.second_release;
  total.release_bytes += part.release_bytes;
  total.cached_release_bytes += part.cached_release_bytes;
  total.filling_release_bytes += part.filling_release_bytes;
  total.bytes += part.bytes;
  if (total.first_failure.empty())
    total.first_failure = part.first_failure;
}

}  // namespace

// Throws when the setup, the warm-up or the publishing fails; what goes wrong for a player is
// counted in the tally instead.
FrontTally run_front_load(const FrontLoad& load) {
  Front front(load);
  {
    // The warm-up: the first release into nginx's cache.
    httplib::Client client("127.0.0.1", front.port());
    const auto answer = client.Post("/update-check.php", check_body(nullptr), "application/json");
    if (!answer || answer->status != 200)
      throw std::runtime_error("the warm-up's check failed");
    const auto decoded = shared::decode_update_response(answer->body);
    if (!decoded || !client.Get(path_of(decoded->url)))
      throw std::runtime_error("the warm-up's download failed");
  }
  // All players are made before the first thread starts, as the threads hold references to this
  // vector's elements, which growing it would break.
  std::vector<std::unique_ptr<Player>> players;
  for (int i = 0; i < load.players; ++i)
    players.push_back(std::make_unique<Player>(front, load, i));
  std::atomic<bool> stop = false;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& player : players)
    threads.emplace_back([&player, &stop] { player->run(stop); });
  // Publishing takes a while (it makes the patches): on a thread of its own, so that the
  // servers' logs are taken in meanwhile and no server waits on a full pipe.
  std::thread publishing;
  // Written on the publishing thread and read after its join, so it needs no lock. The exception
  // is carried as text because one leaving a thread would end the process.
  std::string publish_error;
  bool killed = false;
  while (Clock::now() - start < load.length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    front.drain_logs();
    // A started thread stays joinable until it is joined, even when its work is done, so this
    // starts the publishing once.
    if (!publishing.joinable() && Clock::now() - start >= load.publish_at) {
      publishing = std::thread([&front, &publish_error] {
        try {
          front.publish(front.second());
        } catch (const std::exception& error) {
          publish_error = error.what();
        }
      });
    }
    if (!killed && Clock::now() - start >= load.kill_at) {
      front.kill_one();
      killed = true;
    }
  }
  stop = true;
  for (auto& thread : threads)
    thread.join();
  // Not joinable when the run ended before the time to publish came.
  if (publishing.joinable())
    publishing.join();
  // Thrown after all the joins, since destroying a joinable thread ends the process.
  if (!publish_error.empty())
    throw std::runtime_error(publish_error);
  FrontTally total;
  // Includes the time the last rounds took to finish, as their bytes are in the tally too.
  total.elapsed = Clock::now() - start;
  for (const auto& player : players)
    add(total, player->tally());
  return total;
}

}  // namespace test_support
