// Shows the progress window of a made-up download: the bytes are counted at a steady pace but
// never fetched, so that the window's look can be checked without a server.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "shared/progress/progress.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t piece_size = 64 * 1024;

std::optional<std::uint64_t> number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0')
    return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint64_t> total = 20 * mib;
  std::optional<std::uint64_t> rate = 3 * mib;
  if (argc > 1)
    total = number(argv[1]);
  if (argc > 2)
    rate = number(argv[2]);
  if (argc > 3 || !total || !rate || *rate == 0) {
    std::fprintf(stderr, "usage: %s [TOTAL_BYTES [BYTES_PER_SECOND]]\n", argv[0]);
    return 2;
  }
  // As in the bootstrap, so that a window that has gone cannot end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // A total of 0 stands for one not known; the download is then as long as the default.
  const std::uint64_t size = *total != 0 ? *total : 20 * mib;
  shared::progress::Progress progress("Загрузка обновления лаунчера...", *total);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t piece = std::min(piece_size, size - done);
    progress.add_written(piece);
    done += piece;
    std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1000000 / *rate));
  }
  progress.close();
  return 0;
}
