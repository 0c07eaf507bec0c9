#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace shared {

/// Hands the bytes of a buffer that is filled from its start to outputs, each on a thread of its
/// own, so that writing and hashing them overlap each other and what fills the buffer. The
/// bytes already made are never changed, so the threads read them where they lie: nothing is
/// copied or queued.
class OutputRelay {
 public:
  using Output = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

  /// Starts a thread for each output; each output is called on its thread with the buffer's
  /// bytes in order. The outputs must outlive the relay.
  [[nodiscard]] static std::expected<OutputRelay, std::string> start(
      std::span<const std::byte> buffer, std::span<const Output> outputs);

  OutputRelay(OutputRelay&& other) noexcept;
  /// Stops the threads once the pieces they are handing on are taken; what is not handed on by
  /// then never is.
  ~OutputRelay();

  /// The bytes up to end are made. The first output's error, once one has failed.
  [[nodiscard]] std::expected<void, std::string> made(std::size_t end);

  /// Waits until every byte made is handed on to every output; the first output's error, if
  /// one failed.
  [[nodiscard]] std::expected<void, std::string> finish() &&;

 private:
  struct State;

  explicit OutputRelay(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace shared
