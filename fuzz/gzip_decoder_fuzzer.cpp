// Any bytes as a gzip-coded body, arriving in pieces and read into buffers of sizes the input
// picks: the decoder makes what zlib makes of the whole at once, and fails where zlib fails.
// And any bytes, gzip-coded here, decode to themselves.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shared/http/gzip_decoder.h"

namespace {

using shared::http::GzipDecoder;

// Decoding stops at this much; a small input can stand for a large body.
constexpr std::size_t output_limit = 1 << 20;

// zlib's decoding of the first gzip member, up to the limit; none where zlib refuses it or
// it ends early.
std::optional<std::string> reference(const std::string& coded) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  stream.avail_in = static_cast<uInt>(coded.size());
  std::string made;
  int result = Z_OK;
  while (result == Z_OK && made.size() < output_limit) {
    char buffer[16384];
    const auto space = std::min(sizeof buffer, output_limit - made.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = static_cast<uInt>(space);
    result = inflate(&stream, Z_NO_FLUSH);
    made.append(buffer, space - stream.avail_out);
  }
  inflateEnd(&stream);
  if (result == Z_STREAM_END || (result == Z_OK && made.size() >= output_limit))
    return made;
  return std::nullopt;
}

std::string gzip(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string coded(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(coded.data());
  stream.avail_out = static_cast<uInt>(coded.size());
  FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  coded.resize(stream.total_out);
  deflateEnd(&stream);
  return coded;
}

// The decoder's reading of the coded body, the body handed over in pieces of the sizes
// given, read into buffers of the sizes given; none where it fails.
std::optional<std::string> decoded(const std::string& coded, std::span<const std::uint8_t> sizes) {
  auto decoder = GzipDecoder::create();
  FUZZ_CHECK(decoder.has_value());
  std::size_t offered = 0;
  std::size_t turn = 0;
  const auto next_size = [&]() -> std::size_t {
    return sizes.empty() ? 4096 : sizes[turn++ % sizes.size()] + 1;
  };
  const GzipDecoder::Input input = [&](std::span<std::byte> space) {
    const std::size_t count = std::min({space.size(), coded.size() - offered, next_size()});
    std::copy_n(reinterpret_cast<const std::byte*>(coded.data()) + offered, count, space.data());
    offered += count;
    return shared::http::HttpResult<std::size_t>(count);
  };
  std::string made;
  std::vector<std::byte> buffer(4096);
  while (made.size() < output_limit) {
    const std::size_t space = std::min(next_size(), output_limit - made.size());
    const auto count = (*decoder)->read(std::span(buffer).first(space), input);
    if (!count)
      return std::nullopt;
    if (*count == 0)
      return made;
    made.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::vector<std::uint8_t> sizes =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  const std::string bytes = input.ConsumeRemainingBytesAsString();

  const auto made = decoded(bytes, sizes);
  const auto expected = reference(bytes);
  FUZZ_CHECK(made == expected);

  FUZZ_CHECK(decoded(gzip(bytes), sizes) == bytes);
  return 0;
}
