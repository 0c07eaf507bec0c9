#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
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

  bool finished() const { return finished_; }
  bool needs_input() const { return stream_.avail_in == 0; }
  std::span<std::byte> input_space() { return input_; }
  void supply(std::size_t count);

  /// Decodes from the supplied input into buffer; 0 when the input held no output.
  HttpResult<std::size_t> decode(std::span<std::byte> buffer);

 private:
  GzipDecoder() = default;

  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::array<std::byte, 16384> input_;
};

}  // namespace shared::http
