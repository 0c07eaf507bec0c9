#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// The BLAKE2b-512 hash of a stream of bytes, computed on a thread of its own so that hashing
/// overlaps what the caller does between pieces, such as receiving and writing a download.
/// The bytes are copied into a few fixed blocks; while every block waits to be hashed, `update`
/// waits too, so memory stays bounded however fast the bytes come.
class BackgroundHash {
 public:
  [[nodiscard]] static std::expected<BackgroundHash, SignatureError> create();

  BackgroundHash(BackgroundHash&& other) noexcept;
  /// Stops the thread; a hash not finished is dropped.
  ~BackgroundHash();

  /// Takes the next bytes.
  void update(std::span<const std::byte> bytes);

  /// Room for the next bytes in a block of its own, for a caller that can put them there
  /// without a copy, such as a read; waits while every block waits to be hashed. Never empty.
  /// `took(count)` then hands over the first count bytes written there.
  [[nodiscard]] std::span<std::byte> room();
  void took(std::size_t count);

  /// The hash of all the bytes taken, once the thread has hashed them.
  [[nodiscard]] std::expected<std::vector<std::byte>, SignatureError> finish() &&;

 private:
  struct State;

  explicit BackgroundHash(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace shared::minisign
