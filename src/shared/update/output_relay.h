#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace shared {

/// Hands the bytes of a buffer that is filled from its start to an output, on a thread of its
/// own, so that writing and hashing them overlap what fills the buffer. The bytes already made
/// are never changed, so the thread reads them where they lie: nothing is copied or queued.
class OutputRelay {
 public:
  using Output = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

  /// Starts the thread; output is called on it with the buffer's bytes in order.
  [[nodiscard]] static std::expected<OutputRelay, std::string> start(
      std::span<const std::byte> buffer, const Output& output);

  OutputRelay(OutputRelay&& other) noexcept;
  /// Stops the thread once the piece it is handing on is taken.
  ~OutputRelay();

  /// The bytes up to end are made. The output's error, once it has failed.
  [[nodiscard]] std::expected<void, std::string> made(std::size_t end);

  /// Waits until every byte made is handed on; the output's error, if it failed.
  [[nodiscard]] std::expected<void, std::string> finish() &&;

 private:
  struct State;

  explicit OutputRelay(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace shared
