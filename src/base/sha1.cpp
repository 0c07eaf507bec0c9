/*
 * Turns bytes into a SHA-1 in hex through an OpenSSL digest context. The constructor starts the
 * digest, update may then run any number of times, and finish ends it; finish is rvalue-qualified
 * because the context takes no more bytes after that.
 */
#include "base/sha1.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>

namespace shared {

void Sha1Digest::Free::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

Sha1Digest::Sha1Digest() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr);
}

void Sha1Digest::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha1Digest::finish() && {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3F becomes "3f".
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 0xF];
  }
  return hex;
}

IoResult<std::string> sha1(const sys::FileDescriptor& file) {
  Sha1Digest digest;
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(sha1_read_size);
  for (;;) {
    auto count = sys::read(file, std::span(buffer.get(), sha1_read_size));
    if (!count)
      return std::unexpected(count.error());
    digest.update(std::span(buffer.get(), *count));
    // A file of exactly 65536 bytes takes a second read, which returns 0.
    if (*count != sha1_read_size)
      break;
  }
  return std::move(digest).finish();
}

}  // namespace shared
