#include "shared/minisign/background_hash.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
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

// Large enough that handing a block over costs nothing beside hashing it, few enough that a
// check holds 1 MiB.
constexpr std::size_t block_count = 4;
constexpr std::size_t block_size = 256 << 10;

}  // namespace

// Block number n (counting every block ever filled) is blocks[n % block_count]. The caller fills
// block `handed`, which is free once fewer than block_count blocks wait; the thread hashes the
// blocks from `hashed` up to `handed`.
struct BackgroundHash::State {
  explicit State(Blake2b digest) : digest(std::move(digest)) {}

  ~State() {
    close();
    if (thread.joinable())
      thread.join();
  }

  // The caller's side.
  void hand_over() {
    sizes[handed % block_count] = filled;
    {
      const std::lock_guard lock(mutex);
      ++handed;
    }
    block_handed.notify_one();
    filled = 0;
    have_block = false;
  }

  void close() {
    {
      const std::lock_guard lock(mutex);
      closed = true;
    }
    block_handed.notify_one();
  }

  // The thread. It touches nothing but the digest and the blocks handed to it, and records a
  // failure rather than acting on it.
  void run() {
    set_thread_name("signature-hash");
    for (std::uint64_t next = 0;; ++next) {
      {
        std::unique_lock lock(mutex);
        block_handed.wait(lock, [&] { return next < handed || closed; });
        if (next == handed)
          return;
      }
      const std::size_t index = next % block_count;
      if (!failure && !digest.update(std::span(&blocks[index * block_size], sizes[index])))
        failure = crypto_failure("BLAKE2b-512 hashing failed");
      {
        const std::lock_guard lock(mutex);
        hashed = next + 1;
      }
      block_hashed.notify_one();
    }
  }

  // The thread's until it ends.
  Blake2b digest;
  std::optional<SignatureError> failure;

  // Each block belongs to one side at a time, as the counts say.
  const std::unique_ptr<std::byte[]> blocks =
      std::make_unique_for_overwrite<std::byte[]>(block_count * block_size);
  std::size_t sizes[block_count] = {};

  // The caller's.
  bool have_block = false;  // whether block `handed` is known to be free
  std::size_t filled = 0;   // bytes in it

  std::mutex mutex;
  std::condition_variable block_handed;
  std::condition_variable block_hashed;
  std::uint64_t handed = 0;  // changed by the caller under mutex, so the caller may read it freely
  std::uint64_t hashed = 0;  // under mutex
  bool closed = false;       // under mutex: no more blocks come

  std::thread thread;
};

std::expected<BackgroundHash, SignatureError> BackgroundHash::create() {
  auto digest = Blake2b::create();
  if (!digest)
    return std::unexpected(std::move(digest.error()));
  auto state = std::make_unique<State>(std::move(*digest));
  try {
    state->thread = std::thread(&State::run, state.get());
  } catch (const std::system_error& error) {
    return std::unexpected(SignatureError::no_hash_thread(error.what()));
  }
  return BackgroundHash(std::move(state));
}

BackgroundHash::BackgroundHash(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackgroundHash::BackgroundHash(BackgroundHash&& other) noexcept = default;

BackgroundHash::~BackgroundHash() = default;

void BackgroundHash::update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const std::span<std::byte> space = room();
    const std::size_t count = std::min(bytes.size(), space.size());
    std::memcpy(space.data(), bytes.data(), count);
    took(count);
    bytes = bytes.subspan(count);
  }
}

std::span<std::byte> BackgroundHash::room() {
  State& state = *state_;
  if (!state.have_block) {
    std::unique_lock lock(state.mutex);
    state.block_hashed.wait(lock, [&] { return state.handed - state.hashed < block_count; });
    state.have_block = true;
  }
  return std::span(&state.blocks[state.handed % block_count * block_size] + state.filled,
                   block_size - state.filled);
}

void BackgroundHash::took(std::size_t count) {
  State& state = *state_;
  state.filled += count;
  if (state.filled == block_size)
    state.hand_over();
}

std::expected<std::vector<std::byte>, SignatureError> BackgroundHash::finish() && {
  State& state = *state_;
  if (state.filled > 0)
    state.hand_over();
  state.close();
  state.thread.join();
  if (state.failure)
    return std::unexpected(std::move(*state.failure));
  return std::move(state.digest).finish();
}

}  // namespace shared::minisign
