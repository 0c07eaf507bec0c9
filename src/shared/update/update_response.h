#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace shared {

/// The update server's answer: an empty url means no update is offered.
struct UpdateResponse {
  std::string url;
  std::uint64_t len = 0;

  bool operator==(const UpdateResponse&) const = default;
};

/// Why a response body was rejected, and where: line from 1, column (bytes) from 0.
struct DecodeError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  /// `Error("<quoted message>", line: L, column: C)`.
  std::string report() const;
  bool operator==(const DecodeError&) const = default;
};

/// Decodes a complete response body under the strict JSON grammar; the first error alone.
[[nodiscard]] std::expected<UpdateResponse, DecodeError> decode_update_response(
    std::string_view body);

}  // namespace shared
