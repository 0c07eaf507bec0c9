#include "shared/minisign/trailing_file_hash.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "shared/minisign/blake2b.h"
#include "shared/minisign/crypto_failure.h"

namespace shared::minisign {

namespace {

// As large as the download's pieces: one read and one hand-over for each.
constexpr std::size_t read_size = 256 << 10;

}  // namespace

struct TrailingFileHash::State {
  State(const sys::FileDescriptor& file, Blake2b digest) : file(file), digest(std::move(digest)) {}

  ~State() {
    {
      const std::lock_guard lock(mutex);
      stopped = true;
    }
    more.notify_one();
    if (thread.joinable())
      thread.join();
  }

  // The thread: reads and hashes up to what the writer has written, and once the writer is
  // done, on to the file's end.
  void run() {
    set_thread_name("download-hash");
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(read_size);
    std::uint64_t hashed = 0;
    for (;;) {
      std::uint64_t end = 0;
      bool to_file_end = false;
      {
        std::unique_lock lock(mutex);
        // A whole piece at a time while the writer goes on: fewer reads and wake-ups.
        more.wait(lock, [&] { return stopped || finishing || written - hashed >= read_size; });
        if (stopped)
          return;
        end = written;
        to_file_end = finishing && hashed >= written;
      }
      const std::size_t wanted =
          to_file_end ? read_size
                      : static_cast<std::size_t>(std::min<std::uint64_t>(end - hashed, read_size));
      const IoResult<std::size_t> count =
          sys::read_all_at(file, std::span(buffer.get(), wanted), hashed);
      if (!count) {
        failure = SignatureError::unreadable_file(count.error());
        break;
      }
      // Short of what the writer wrote: the file was cut behind it.
      if (!to_file_end && *count < wanted) {
        failure = SignatureError::signature_mismatch();
        break;
      }
      if (!digest.update(std::span(buffer.get(), *count))) {
        failure = crypto_failure("BLAKE2b-512 hashing failed");
        break;
      }
      hashed += *count;
      if (to_file_end && *count < wanted)
        break;
    }
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_one();
  }

  const sys::FileDescriptor& file;

  // The thread's until it is done.
  Blake2b digest;
  std::optional<SignatureError> failure;

  std::mutex mutex;
  std::condition_variable more;      // written grew, or finishing or stopped was set
  std::condition_variable finished;  // done was set
  std::uint64_t written = 0;         // under mutex
  bool finishing = false;            // under mutex: no more is written
  bool stopped = false;              // under mutex: the hash is dropped
  bool done = false;                 // under mutex: the thread read to the file's end, or failed

  std::thread thread;
};

std::expected<TrailingFileHash, SignatureError> TrailingFileHash::start(
    const sys::FileDescriptor& file) {
  auto digest = Blake2b::create();
  if (!digest)
    return std::unexpected(std::move(digest.error()));
  auto state = std::make_unique<State>(file, std::move(*digest));
  try {
    state->thread = std::thread(&State::run, state.get());
  } catch (const std::system_error& error) {
    return std::unexpected(SignatureError::no_hash_thread(error.what()));
  }
  return TrailingFileHash(std::move(state));
}

TrailingFileHash::TrailingFileHash(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrailingFileHash::TrailingFileHash(TrailingFileHash&& other) noexcept = default;
TrailingFileHash& TrailingFileHash::operator=(TrailingFileHash&& other) noexcept = default;
TrailingFileHash::~TrailingFileHash() = default;

void TrailingFileHash::written(std::uint64_t end) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->written = end;
  }
  state_->more.notify_one();
}

std::expected<std::vector<std::byte>, SignatureError> TrailingFileHash::finish() && {
  State& state = *state_;
  {
    std::unique_lock lock(state.mutex);
    state.finishing = true;
    state.more.notify_one();
    state.finished.wait(lock, [&] { return state.done; });
  }
  if (state.failure)
    return std::unexpected(std::move(*state.failure));
  return std::move(state.digest).finish();
}

}  // namespace shared::minisign
