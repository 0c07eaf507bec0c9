/*
 * Takes a release in by copying it to a temporary file and working from that copy alone. copy()
 * writes and syncs it, then hashes and maps it through the one descriptor, so hash, mapping and
 * file are about the same inode. The object owns the temporary name until place() renames it away;
 * an empty temporary_ marks that nothing is left to remove.
 */
#include "server/publish/incoming_release.h"

#include <utility>
#include <vector>

#include "base/quoted.h"
#include "base/sha1.h"

namespace update_server {
namespace {

constexpr std::size_t copy_piece = 1 << 20;

// Reads at explicit offsets until a read gives 0 bytes, so the size need not be known beforehand.
// With full reads, a source of 2.5 MiB takes pieces of 1, 1 and 0.5 MiB, and a fourth read ends
// the loop.
shared::IoResult<void> copy_bytes(const shared::sys::FileDescriptor& from,
                                  const shared::sys::FileDescriptor& to) {
  std::vector<std::byte> piece(copy_piece);
  for (std::uint64_t offset = 0;;) {
    auto read = shared::sys::read_all_at(from, piece, offset);
    if (!read)
      return std::unexpected(read.error());
    if (*read == 0)
      return {};
    if (auto written = shared::sys::write_all(to, std::span(piece).first(*read)); !written)
      return written;
    offset += *read;
  }
}

}  // namespace

std::expected<IncomingRelease, std::string> IncomingRelease::copy(const std::string& source,
                                                                  const std::string& temporary) {
  // No IncomingRelease exists yet on these paths, so no destructor would remove the temporary
  // file; this does it before the error is returned.
  const auto failed = [&](const std::string& what, const shared::IoError& error) {
    (void)shared::sys::remove_file(temporary);
    return std::unexpected(what + ": " + error.reason());
  };
  const std::string release = "release " + shared::quoted(source);
  auto from = shared::sys::open_read(source);
  if (!from)
    return std::unexpected(release + ": " + from.error().reason());
  (void)shared::sys::remove_file(temporary);
  auto copy = shared::sys::create_new(temporary, 0755);
  if (!copy)
    return failed("creating " + shared::quoted(temporary), copy.error());
  shared::IoResult<void> done = copy_bytes(*from, *copy);
  if (!done)
    return failed("copying " + release, done.error());
  // The copy's bytes, read back through its own descriptor once they are on the disk.
  done = shared::sys::sync(*copy);
  // Writing left the descriptor's offset at the end of the file. It goes back to the start so that
  // hashing sees the whole copy.
  if (done)
    done = shared::sys::rewind(*copy);
  if (!done)
    return failed("the copy of " + release, done.error());
  auto sha1 = shared::sha1(*copy);
  if (!sha1)
    return failed("hashing the copy of " + release, sha1.error());
  auto bytes = shared::MappedFile::map(*copy);
  if (!bytes)
    return failed("the copy of " + release, bytes.error());
  return IncomingRelease(temporary, std::move(*copy), std::move(*bytes), std::move(*sha1));
}

// The name is exchanged for an empty one because a moved-from string has no specified content. If
// the old object kept the name, its destructor would delete the file that the new object owns.
IncomingRelease::IncomingRelease(IncomingRelease&& other) noexcept
    : temporary_(std::exchange(other.temporary_, {})),
      file_(std::move(other.file_)),
      bytes_(std::move(other.bytes_)),
      sha1_(std::move(other.sha1_)) {}

IncomingRelease::~IncomingRelease() {
  if (!temporary_.empty())
    (void)shared::sys::remove_file(temporary_);
}

// When the rename fails, temporary_ keeps its name and the destructor still removes the copy.
// After a success the descriptor and mapping remain usable, since a rename changes the name and
// not the file.
std::expected<void, std::string> IncomingRelease::place(const std::string& target) {
  if (auto renamed = shared::sys::rename(temporary_, target); !renamed)
    return std::unexpected("renaming the release to " + shared::quoted(target) + ": " +
                           renamed.error().reason());
  temporary_.clear();
  return {};
}

}  // namespace update_server
