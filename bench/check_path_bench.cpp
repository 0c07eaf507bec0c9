// The update check's own path, in one process and without the network: one serving thread's
// responder answers the checks that bench/update-server-load sends, from the bytes of the
// request to those of the answer in its queue, with the log line and the metrics. Counted are
// the heap allocations per check (every call into the C library's allocator, operator new's
// included) and the time per check, for a plain check of a launcher put in place by hand and
// for one that finds a patch between two published releases.
// Usage: check_path_bench [FOLDER FOR THE RELEASES] (default: /dev/shm)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "scratch_dir.h"
#include "server/catalog/folder_watch.h"
#include "server/catalog/release_catalog.h"
#include "server/folder/change_count.h"
#include "server/folder/release_folder.h"
#include "server/metrics/server_metrics.h"
#include "server/net/send_queue.h"
#include "server/publish/publisher.h"
#include "server/rollout/rollout_file.h"
#include "server/routes/site_responder.h"
#include "support/random_bytes.h"

// Every allocation of the process goes through these: glibc lets a program replace its
// allocator's entry points and reach the original ones under their __libc_ names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<std::uint64_t> allocations{0};
void counted() {
  allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  counted();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  counted();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  counted();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
  counted();
  *pointer = __libc_memalign(alignment, size);
  return *pointer ? 0 : ENOMEM;
}
void free(void* pointer) {
  __libc_free(pointer);
}
}

namespace {

using namespace update_server;

constexpr int rounds = 5;
constexpr int checks_per_round = 20000;

// What wrk sends in bench/update-server-load, with bench/update_check.json as the body.
const std::string plain_body =
    R"({"bootstrap":{"path":"/Users/player/Downloads/bootstrap","hash":"0123456789abcdef0123456789abcdef01234567","len":123456},)"
    R"("launcher":{"path":"/Users/player/.velmorance/launcher","hash":"89abcdef0123456789abcdef0123456789abcdef","len":654321},)"
    R"("os":"macos","is_64_bit":true,"from_launcher":false})";

std::string request_of(const std::string& body) {
  return "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: "
         "application/json\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "check_path_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string sha1_text(const std::string& bytes) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(bytes)));
  return std::move(digest).finish();
}

/// A launcher put in place by hand for macos; two releases published for linux, the second a
/// changed copy of the first, so that a check from the first finds a patch. Returns that
/// check's body.
std::string make_folder(const std::string& root) {
  std::filesystem::create_directories(root + "/macos");
  write_file(root + "/macos/.launcher.new", test_support::random_bytes(1 << 20, 1));
  std::filesystem::rename(root + "/macos/.launcher.new", root + "/macos/launcher");
  const std::string first = test_support::random_bytes(1 << 20, 2);
  const std::string second =
      std::string(first).replace(1 << 19, 4096, test_support::random_bytes(4096, 3));
  for (const std::string* release : {&first, &second}) {
    write_file(root + "/incoming", *release);
    PublishOptions options;
    options.folder = root;
    options.os = "linux";
    options.file = root + "/incoming";
    PublishedUrls urls;
    const auto published = publish_release(
        options, [](std::string_view) {}, urls);
    if (!published) {
      std::fprintf(stderr, "check_path_bench: publish: %s\n", published.error().c_str());
      std::exit(1);
    }
  }
  // As the publish command ends.
  if (const auto raised = raise_change_count(root); !raised) {
    std::fprintf(stderr, "check_path_bench: %s\n", raised.error().c_str());
    std::exit(1);
  }
  return R"({"bootstrap":{"path":"/home/player/bootstrap","hash":"0123456789abcdef0123456789abcdef01234567","len":123456},)"
         R"("launcher":{"path":"/home/player/.velmorance/launcher","hash":")" +
         sha1_text(first) + R"(","len":)" + std::to_string(first.size()) +
         R"(},"os":"linux","is_64_bit":true,"from_launcher":false})";
}

/// The log lines go to /dev/null while one lives.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

struct Figures {
  double allocations_per_check = 0;
  double microseconds_per_check = 0;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

/// Answers the request again and again, as one serving thread would.
Figures measure(Responder& responder, LogLines& log, const std::string& request,
                std::string_view expected) {
  const Peer peer{"127.0.0.1", 40000, "127.0.0.1", 8080};
  const ReceivedRequest received{request, peer, -1, false, false};
  SendQueue queue;
  if (responder.answer(received, queue) == AfterAnswer::AskAgain) {
    std::fprintf(stderr, "check_path_bench: the check waits for a file to be read\n");
    std::exit(1);
  }
  std::vector<double> counts;
  std::vector<double> times;
  {
    const QuietStderr quiet;
    for (int round = 0; round < rounds; ++round) {
      const std::uint64_t before = allocations.load();
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < checks_per_round; ++i) {
        queue.clear();
        responder.answer(received, queue);
        // A serving thread writes its lines once a turn, a few answers at a time.
        if (i % 16 == 15)
          log.flush();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      counts.push_back(static_cast<double>(allocations.load() - before) / checks_per_round);
      times.push_back(std::chrono::duration<double, std::micro>(took).count() / checks_per_round);
    }
    log.flush();
  }
  // The last check's log line, which ends with its answer, shows that it is the one meant.
  queue.clear();
  responder.answer(received, queue);
  if (log.pending().find(expected) == std::string::npos) {
    std::fprintf(stderr, "check_path_bench: not the answer meant: %s", log.pending().c_str());
    std::exit(1);
  }
  const QuietStderr quiet;
  log.flush();
  return {median(counts), median(times)};
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch(argc, argv, "check-path-bench");
  const std::string root = scratch.path() + "/releases";
  const std::string patch_body = make_folder(root);
  auto folder = ReleaseFolder::open(root);
  if (!folder) {
    std::fprintf(stderr, "check_path_bench: %s\n", folder.error().c_str());
    return 1;
  }
  ReleaseCatalog catalog(*folder);
  catalog.read_published_releases();
  RolloutStates rollouts(folder->root());
  ServerMetrics metrics;
  // The view of the folder that the server answers its checks from.
  FolderWatch watch(catalog, rollouts);
  const Site site{&catalog, &rollouts, "http", std::nullopt, {}, &metrics, true, nullptr, &watch};
  const ConnectionLimits limits;
  LogLines log;
  const auto responder = make_site_responder(site, SiteAnswers::Players, limits, log);

  std::printf("the check path in one process: %d rounds of %d checks each, the median round\n",
              rounds, checks_per_round);
  const struct {
    const char* name;
    std::string body;
    std::string_view expected;
  } kinds[] = {{"plain check (full release)", plain_body, "/releases/macos/launcher"},
               {"check finding a patch", patch_body, "\\\"patch\\\":"}};
  for (const auto& kind : kinds) {
    const Figures figures = measure(*responder, log, request_of(kind.body), kind.expected);
    std::printf("%-28s %6.2f allocations, %7.2f us per check\n", kind.name,
                figures.allocations_per_check, figures.microseconds_per_check);
  }
  return 0;
}
