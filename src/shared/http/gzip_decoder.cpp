#include "shared/http/gzip_decoder.h"

#include "base/io_error.h"

namespace shared::http {

HttpResult<std::unique_ptr<GzipDecoder>> GzipDecoder::create() {
  std::unique_ptr<GzipDecoder> decoder(new GzipDecoder);
  // 16 + the largest window: a gzip wrapper, not zlib's own or raw deflate.
  if (inflateInit2(&decoder->stream_, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(HttpError::io(
        IoError::custom(ErrorKind::Other, "cannot set up gzip decoding"), std::nullopt));
  // The destructor also runs when the set-up failed, and inflateEnd is for a stream that was set
  // up.
  decoder->initialised_ = true;
  return decoder;
}

GzipDecoder::~GzipDecoder() {
  if (initialised_)
    inflateEnd(&stream_);
}

HttpResult<std::size_t> GzipDecoder::read(std::span<std::byte> buffer, const Input& input) {
  if (buffer.empty())
    return 0;
  while (!finished_) {
    if (!needs_input()) {
      HttpResult<std::size_t> produced = decode(buffer);
      if (!produced || *produced > 0)
        return produced;
      continue;
    }
    HttpResult<std::size_t> count = input(input_);
    if (!count)
      return std::unexpected(std::move(count.error()));
    if (*count == 0) {
      return std::unexpected(HttpError::io(
          IoError::custom(ErrorKind::UnexpectedEof, "gzip stream ended early"), std::nullopt));
    }
    stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_.avail_in = static_cast<uInt>(*count);
  }
  return 0;
}

HttpResult<std::size_t> GzipDecoder::decode(std::span<std::byte> buffer) {
  stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
  stream_.avail_out = static_cast<uInt>(buffer.size());
  // With no input or no room inflate makes no progress and returns Z_BUF_ERROR, which counts as a
  // failure below, so both must be there.
  const int result = inflate(&stream_, Z_NO_FLUSH);
  if (result == Z_STREAM_END) {
    finished_ = true;
  } else if (result != Z_OK) {
    return std::unexpected(
        HttpError::io(IoError::custom(ErrorKind::InvalidData,
                                      stream_.msg != nullptr ? stream_.msg : "invalid gzip data"),
                      std::nullopt));
  }
  return buffer.size() - stream_.avail_out;
}

}  // namespace shared::http
