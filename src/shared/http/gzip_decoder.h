#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "shared/http/http_client.h"

namespace shared::http {

/// Removes a gzip content or transfer coding from the body as it is read.
class GzipDecoder {
 public:
  [[nodiscard]] static HttpResult<std::unique_ptr<GzipDecoder>> create();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Reads coded bytes into the space given, as many as there are up to its size; 0 at the
  /// end of the coded body.
  using Input = std::function<HttpResult<std::size_t>(std::span<std::byte>)>;

  /// The next decoded piece of the body into buffer, reading from input as the decoding
  /// needs; 0 at the end of the gzip stream. A body that ends before its stream fails.
  HttpResult<std::size_t> read(std::span<std::byte> buffer, const Input& input);

 private:
  GzipDecoder() = default;
  bool needs_input() const { return stream_.avail_in == 0; }
  /// Decodes from the supplied input into buffer; 0 when the input held no output.
  HttpResult<std::size_t> decode(std::span<std::byte> buffer);

  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::array<std::byte, 16384> input_;
};

}  // namespace shared::http
