/*
 * Wraps an OpenSSL digest context: create sets it up, update feeds it and finish closes it. The
 * unique_ptr frees the context through Free on each path, a failed setup included.
 */
#include "shared/minisign/blake2b.h"

#include <openssl/evp.h>

#include "shared/minisign/crypto_failure.h"

namespace shared::minisign {

void Blake2b::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

std::expected<Blake2b, SignatureError> Blake2b::create() {
  std::unique_ptr<evp_md_ctx_st, Free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(crypto_failure("BLAKE2b-512 setup failed"));
  return Blake2b(std::move(context));
}

bool Blake2b::update(std::span<const std::byte> bytes) {
  return EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

std::expected<std::vector<std::byte>, SignatureError> Blake2b::finish() && {
  // EVP_MAX_MD_SIZE is the largest digest OpenSSL writes, so the final call fits; the resize below
  // cuts the buffer to the 64 bytes of BLAKE2b-512.
  std::vector<std::byte> hash(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(hash.data()), &size) !=
      1) {
    return std::unexpected(crypto_failure("BLAKE2b-512 hashing failed"));
  }
  hash.resize(size);
  return hash;
}

}  // namespace shared::minisign
