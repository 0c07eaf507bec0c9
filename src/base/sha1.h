#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/io_error.h"
#include "base/system.h"

// OpenSSL's digest context, EVP_MD_CTX.
struct evp_md_ctx_st;

namespace shared {

/// The size of each read of `sha1`: a few reads for a large file, and memory that does not grow
/// with it.
inline constexpr std::size_t sha1_read_size = 64 << 10;

/// A SHA-1 taken of bytes given piece by piece.
class Sha1Digest {
 public:
  Sha1Digest();

  void update(std::span<const std::byte> bytes);
  /// The digest of all the bytes given, as 40 lowercase hex digits.
  [[nodiscard]] std::string finish() &&;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

/// Reads the file from its current position to its end in reads of sha1_read_size bytes and
/// returns the SHA-1 of the bytes as 40 lowercase hex digits. Stops at the first short read;
/// an interrupted read is an error.
[[nodiscard]] IoResult<std::string> sha1(const sys::FileDescriptor& file);

}  // namespace shared
