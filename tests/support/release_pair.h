#pragma once

#include <cstddef>
#include <string>

#include "support/random_bytes.h"

namespace test_support {

/// A release and the one before it, differing as two builds of a program do: the same bytes
/// for the most part, with a few spots changed, a piece added and a piece gone. Bytes that do
/// not compress on their own, so that only a patch against the earlier one makes them small.
struct ReleasePair {
  std::string before;
  std::string after;
};

inline ReleasePair release_pair(std::size_t size, unsigned seed) {
  ReleasePair pair{random_bytes(size, seed), {}};
  std::string after = pair.before;
  for (std::size_t spot = size / 7; spot + 8 < after.size(); spot += size / 5)
    after.replace(spot, 8, random_bytes(8, seed + static_cast<unsigned>(spot)));
  after.insert(size / 3, random_bytes(size / 64 + 1, seed + 1));
  after.erase(size / 2, size / 100 + 1);
  pair.after = std::move(after);
  return pair;
}

}  // namespace test_support
