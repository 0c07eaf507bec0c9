/*
 * Passes a growing buffer to a callback from a second thread. The producer raises the count of
 * made bytes under the mutex and signals; the thread wakes, hands on what lies between its own
 * position and that count, and sleeps again once it has caught up. An output error travels the
 * other way, returned by a later made() or by finish(), which comes last.
 */
#include "shared/update/output_relay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "shared/thread_name.h"

namespace shared {
namespace {

// Small enough that the output starts soon after the bytes are made.
constexpr std::size_t piece_size = 1 << 20;

}  // namespace

struct OutputRelay::State {
  State(std::span<const std::byte> buffer, const Output& output) : buffer(buffer), output(output) {}

  ~State() {
    stop();
    if (thread.joinable())
      thread.join();
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }

  // The thread: hands on what is made until the end is known and reached, or the output fails.
  void run() {
    set_thread_name("patch-output");
    for (std::size_t handed = 0;;) {
      std::size_t end = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return handed < made || closed; });
        // Being closed does not end the loop by itself: bytes made before the close are still
        // handed on, and the loop ends here only once the thread has caught up.
        if (handed == made)
          break;
        end = made;
      }
      // The lock is released by now, so a slow output does not hold up made(). With 2.5 MiB made
      // at once, the pieces are 1 MiB, 1 MiB and 0.5 MiB.
      const std::size_t size = std::min(end - handed, piece_size);
      auto result = output(buffer.subspan(handed, size));
      handed += size;
      if (!result) {
        const std::lock_guard lock(mutex);
        failure = std::move(result.error());
        break;
      }
    }
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }

  const std::span<const std::byte> buffer;
  // Held by reference: the function given to start must outlive the thread.
  const Output& output;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t made = 0;                // under mutex
  bool closed = false;                 // under mutex: nothing more is made
  bool done = false;                   // under mutex: the thread hands nothing more on
  std::optional<std::string> failure;  // under mutex: the output's error

  std::thread thread;
};

std::expected<OutputRelay, std::string> OutputRelay::start(std::span<const std::byte> buffer,
                                                           const Output& output) {
  auto state = std::make_unique<State>(buffer, output);
  try {
    // The thread keeps a pointer to the state, which lies on the heap and so stays put when the
    // relay is moved.
    state->thread = std::thread(&State::run, state.get());
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("no thread for the patched file: ") + error.what());
  }
  return OutputRelay(std::move(state));
}

OutputRelay::OutputRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputRelay::OutputRelay(OutputRelay&& other) noexcept = default;
OutputRelay::~OutputRelay() = default;

std::expected<void, std::string> OutputRelay::made(std::size_t end) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->failure)
      return std::unexpected(*state_->failure);
    state_->made = end;
  }
  state_->changed.notify_all();
  return {};
}

std::expected<void, std::string> OutputRelay::finish() && {
  state_->stop();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->done; });
  if (state_->failure)
    return std::unexpected(std::move(*state_->failure));
  return {};
}

}  // namespace shared
