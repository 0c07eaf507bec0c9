/*
 * Wraps OpenSSL's block base64 calls for whole strings, sizing the output first and cutting it to
 * the real length afterwards.
 */
#include "support/base64_text.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace test_support {

std::string encode_base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the + 1: 74 bytes need 4 * 25 + 1 = 101, and
  // the resize leaves 100.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string decode_base64(const std::string& text) {
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0)
    throw std::runtime_error("not base64: " + text);
  // EVP_DecodeBlock counts the padding as zero bytes.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // For 100 characters ending in one "=", length is 75 and 74 bytes remain.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

}  // namespace test_support
