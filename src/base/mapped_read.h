#pragma once

#include <cstddef>
#include <span>

namespace shared {

/// Runs read on this thread, where read reads bytes, a file mapped into memory. Another program
/// may cut the file short meanwhile: a read of a page that is no longer there ends read at once
/// (by a jump out of it) instead of ending the process with a bus error, and the answer is
/// false then. So read must leave nothing to destroy or release behind it when it is cut off,
/// as one call into a C library that holds no lock does.
bool read_mapping(std::span<const std::byte> bytes, void (*read)(void*), void* context);

/// The same for a callable.
template <class Read>
bool read_mapping(std::span<const std::byte> bytes, Read& read) {
  return read_mapping(
      bytes, [](void* context) { (*static_cast<Read*>(context))(); }, &read);
}

}  // namespace shared
