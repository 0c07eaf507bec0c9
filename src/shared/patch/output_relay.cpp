#include "shared/patch/output_relay.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace shared {
namespace {

// Small enough that the outputs start soon after the bytes are made.
constexpr std::size_t piece_size = 1 << 20;

}  // namespace

struct OutputRelay::State {
  State(std::span<const std::byte> buffer, std::span<const Output> outputs)
      : buffer(buffer), outputs(outputs) {}

  ~State() {
    {
      const std::lock_guard lock(mutex);
      abandoned = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads)
      thread.join();
  }

  // An output's thread: hands on what is made until the end is known and reached, or an output
  // fails, or the relay is abandoned.
  void run(const Output& output) {
    set_thread_name("patch-output");
    for (std::size_t handed = 0;;) {
      std::size_t end = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return handed < made || closed || failure || abandoned; });
        if (handed == made || failure || abandoned)
          break;
        end = made;
      }
      const std::size_t size = std::min(end - handed, piece_size);
      auto result = output(buffer.subspan(handed, size));
      handed += size;
      if (!result) {
        const std::lock_guard lock(mutex);
        if (!failure)
          failure = std::move(result.error());
        break;
      }
    }
    {
      const std::lock_guard lock(mutex);
      --running;
    }
    changed.notify_all();
  }

  const std::span<const std::byte> buffer;
  const std::span<const Output> outputs;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t made = 0;                // under mutex
  bool closed = false;                 // under mutex: nothing more is made
  bool abandoned = false;              // under mutex: nothing more is handed on
  std::size_t running = 0;             // under mutex: threads that may still hand bytes on
  std::optional<std::string> failure;  // under mutex: the first output's error

  std::vector<std::thread> threads;
};

std::expected<OutputRelay, std::string> OutputRelay::start(std::span<const std::byte> buffer,
                                                           std::span<const Output> outputs) {
  auto state = std::make_unique<State>(buffer, outputs);
  state->threads.reserve(outputs.size());
  for (const Output& output : outputs) {
    try {
      {
        const std::lock_guard lock(state->mutex);
        ++state->running;
      }
      state->threads.emplace_back(&State::run, state.get(), std::cref(output));
    } catch (const std::system_error& error) {
      return std::unexpected(std::string("no thread for the patched file: ") + error.what());
    }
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
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->running == 0; });
  if (state_->failure)
    return std::unexpected(std::move(*state_->failure));
  return {};
}

}  // namespace shared
