#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/sha1.h"

namespace test_support {

/// The SHA-1 of the bytes, as 40 lowercase hex digits.
inline std::string sha1_of(std::string_view bytes) {
  shared::Sha1Digest digest;
  digest.update(std::as_bytes(std::span(bytes)));
  return std::move(digest).finish();
}

}  // namespace test_support
