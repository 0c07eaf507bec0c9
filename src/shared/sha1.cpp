/*
 * Feeds the file through an OpenSSL digest context one buffer at a time, then spells the digest in
 * hex; a failed read returns its error instead.
 */
#include "shared/sha1.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>

namespace shared {

IoResult<std::string> sha1(const sys::FileDescriptor& file) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);

  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(sha1_read_size);
  for (;;) {
    auto count = sys::read(file, std::span(buffer.get(), sha1_read_size));
    if (!count)
      return std::unexpected(count.error());
    EVP_DigestUpdate(context.get(), buffer.get(), *count);
    // A file of exactly 64 KiB takes a second read, which gives 0 bytes and ends the loop.
    if (*count != sha1_read_size)
      break;
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x0A becomes "0a", keeping its leading zero.
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace shared
