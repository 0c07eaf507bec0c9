#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "shared/minisign/signature_error.h"

struct evp_md_ctx_st;

namespace shared::minisign {

/// An incremental BLAKE2b-512 digest, the hash that a prehashed minisign signature signs.
class Blake2b {
 public:
  [[nodiscard]] static std::expected<Blake2b, SignatureError> create();

  /// Takes the next bytes; false when the digest failed, after which it takes no more.
  [[nodiscard]] bool update(std::span<const std::byte> bytes);

  /// The hash of all the bytes taken.
  [[nodiscard]] std::expected<std::vector<std::byte>, SignatureError> finish() &&;

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Blake2b(std::unique_ptr<evp_md_ctx_st, Free> context) : context_(std::move(context)) {}

  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace shared::minisign
