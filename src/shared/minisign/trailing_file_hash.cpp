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
#include "shared/minisign/background_hash.h"

namespace shared::minisign {

struct TrailingFileHash::State {
  State(const sys::FileDescriptor& file, BackgroundHash digest)
      : file(file), digest(std::move(digest)) {}

  ~State() {
    {
      const std::lock_guard lock(mutex);
      stopped = true;
    }
    more.notify_one();
    if (thread.joinable())
      thread.join();
  }

  // The thread: reads up to what the writer has written, and once the writer is done, on to
  // the file's end, straight into the blocks of the hash, which another thread computes: read
  // and hash each take a processor of their own, as the writer does.
  void run() {
    set_thread_name("download-read");
    std::uint64_t handed = 0;  // bytes read and handed to the hash
    for (;;) {
      const std::span<std::byte> room = digest.room();
      std::uint64_t end = 0;
      bool to_file_end = false;
      {
        std::unique_lock lock(mutex);
        // A whole block at a time while the writer goes on: fewer reads and wake-ups.
        more.wait(lock, [&] { return stopped || finishing || written - handed >= room.size(); });
        if (stopped)
          return;
        end = written;
        to_file_end = finishing && handed >= written;
      }
      const std::size_t wanted =
          to_file_end
              ? room.size()
              : static_cast<std::size_t>(std::min<std::uint64_t>(end - handed, room.size()));
      const IoResult<std::size_t> count = sys::read_all_at(file, room.first(wanted), handed);
      if (!count) {
        failure = SignatureError::unreadable_file(count.error());
        break;
      }
      // Short of what the writer wrote: the file was cut behind it.
      if (!to_file_end && *count < wanted) {
        failure = SignatureError::signature_mismatch();
        break;
      }
      digest.took(*count);
      handed += *count;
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
  BackgroundHash digest;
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
  auto digest = BackgroundHash::create();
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
