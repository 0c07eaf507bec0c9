#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace update_server {

/// How large a request may be on the wire.
struct FramingLimits {
  /// The request line and the header fields, with the empty line that ends them.
  std::size_t head_bytes = 32 * 1024;
  /// The body's content (a check is 64 KiB at most); chunked framing may add as much again.
  std::size_t body_bytes = 64 * 1024;
  /// The most a request can take on the wire.
  std::size_t wire_bytes() const { return head_bytes + 2 * body_bytes; }
};

/// Not yet a whole request.
struct PartialRequest {
  bool head_whole = false;
  /// The head asks for "100 Continue" before the client sends the body.
  bool expects_continue = false;
};

/// The request's bytes, head and body, begin the buffer and end at size.
struct FramedRequest {
  std::size_t size = 0;
};

/// A request whose end cannot be told for certain, or that is too large: it gets this status
/// and the connection ends, since what follows it on the connection is no request's start.
struct FramingRefusal {
  int status = 400;
  std::string reason;  // one line
};

using Framing = std::variant<PartialRequest, FramedRequest, FramingRefusal>;

/// Finds where a request ends, from its head alone: by Content-Length, by chunked transfer
/// coding, or at the end of the head. Any request whose end two readers could see in
/// different places is refused: Transfer-Encoding with Content-Length, differing
/// Content-Lengths, a coding other than chunked, a line that does not end in CR LF, a folded
/// or malformed header line. Scans on from where the last call stopped, so a request that
/// arrives a byte at a time costs no more than one that arrives at once. A request that has
/// not ended within FramingLimits::wire_bytes is refused as too large.
class RequestFramer {
 public:
  explicit RequestFramer(const FramingLimits& limits) : limits_(limits) {}

  /// buffered holds the request from its first byte, and everything after it that came.
  Framing scan(std::string_view buffered);
  /// For the request that starts after this one.
  void reset() { *this = RequestFramer(limits_); }

 private:
  enum class Body { None, Length, Chunked };
  Framing scan_framing(std::string_view buffered);
  /// Nothing once the head is whole and sound.
  std::optional<Framing> scan_head(std::string_view buffered);
  std::optional<Framing> read_head(std::string_view head);
  std::optional<Framing> read_field(std::string_view line, bool& has_length, int& codings);
  Framing scan_chunks(std::string_view buffered);
  Framing partial() const { return PartialRequest{head_size_ != 0, expects_continue_}; }

  FramingLimits limits_;
  std::size_t searched_ = 0;   // the head's end is not before this
  std::size_t head_size_ = 0;  // 0 until the head is whole
  Body body_ = Body::None;
  std::uint64_t length_ = 0;  // of the body, for Length
  bool expects_continue_ = false;
  // Chunked: where the next chunk's size line starts, the content seen so far, and whether
  // the last chunk has come (the trailer fields follow).
  std::size_t chunk_at_ = 0;
  std::uint64_t content_ = 0;
  bool in_trailer_ = false;
};

}  // namespace update_server
