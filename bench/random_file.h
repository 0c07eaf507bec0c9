#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

/// Writes size bytes (a multiple of 1 MiB) of pseudo-random data to path, the same for every
/// run, so that nothing on the way can take a shortcut through them.
inline void make_random_file(const std::string& path, std::uint64_t size) {
  std::mt19937_64 random(1);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
    std::ranges::generate(block, random);
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}
