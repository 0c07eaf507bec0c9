#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace test_support {

/// Bytes that no encoding or compression on the way can take a shortcut through, the same for
/// the same seed on every run.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random());
  return bytes;
}

}  // namespace test_support
