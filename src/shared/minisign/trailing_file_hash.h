#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/system.h"
#include "shared/minisign/signature_error.h"

namespace shared::minisign {

/// The BLAKE2b-512 hash of a file while it is being written, of the bytes read back from it
/// through its descriptor: a thread of its own trails the writer, reading each piece once the
/// writer says it is in the file, and another hashes what it read, so that what is hashed is
/// what the file holds and the hash is all but done when the last piece is written. `finish`
/// reads on to the file's end as it is then.
class TrailingFileHash {
 public:
  /// Starts the thread over file, which must stay open, and be written only by its one writer,
  /// for as long as this object lives.
  [[nodiscard]] static std::expected<TrailingFileHash, SignatureError> start(
      const sys::FileDescriptor& file);

  TrailingFileHash(TrailingFileHash&& other) noexcept;
  TrailingFileHash& operator=(TrailingFileHash&& other) noexcept;
  /// Stops the thread; a hash not finished is dropped.
  ~TrailingFileHash();

  /// The file now holds its first end bytes, which the writer will not change again.
  void written(std::uint64_t end);

  /// The hash of exactly the bytes the file holds from its start to its end, read back after
  /// the writer's last piece (and sync). A file that holds fewer bytes than were written is a
  /// signature mismatch; one that holds more is hashed whole, so it fails the signature too.
  [[nodiscard]] std::expected<std::vector<std::byte>, SignatureError> finish() &&;

 private:
  struct State;

  explicit TrailingFileHash(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace shared::minisign
