#pragma once

// Base64 text of bytes, as minisign writes its lines, for the targets that write signature
// files and keys.
#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz_support {

inline std::string base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace fuzz_support
