#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "base/mapped_file.h"
#include "base/system.h"

namespace update_server {

/// A new release as the publish command takes it: copied first into a temporary file of its
/// own, then hashed and mapped through that copy's descriptor. What is verified and published
/// is the copy, so a source changed meanwhile changes nothing published. The temporary file
/// goes when the object does, unless it was placed.
class IncomingRelease {
 public:
  /// Copies the file at source into a new file at temporary (one left there is replaced).
  [[nodiscard]] static std::expected<IncomingRelease, std::string> copy(
      const std::string& source, const std::string& temporary);

  IncomingRelease(IncomingRelease&& other) noexcept;
  IncomingRelease& operator=(IncomingRelease&&) = delete;
  ~IncomingRelease();

  const std::string& sha1() const { return sha1_; }
  std::span<const std::byte> bytes() const { return bytes_.bytes(); }
  const shared::MappedFile& mapped() const { return bytes_; }
  /// The copy, open for reading.
  const shared::sys::FileDescriptor& file() const { return file_; }

  /// Renames the copy to target; it is no longer removed then.
  [[nodiscard]] std::expected<void, std::string> place(const std::string& target);

 private:
  IncomingRelease(std::string temporary, shared::sys::FileDescriptor file, shared::MappedFile bytes,
                  std::string sha1)
      : temporary_(std::move(temporary)),
        file_(std::move(file)),
        bytes_(std::move(bytes)),
        sha1_(std::move(sha1)) {}

  std::string temporary_;  // empty once placed
  shared::sys::FileDescriptor file_;
  shared::MappedFile bytes_;
  std::string sha1_;
};

}  // namespace update_server
