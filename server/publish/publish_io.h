#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "base/io_error.h"

namespace update_server {

// Far beyond a minisign signature or public key file.
inline constexpr std::size_t small_file_limit = 64 << 10;

/// "<what>: <the error>".
std::string io_failure(const std::string& what, const shared::IoError& error);

/// Whether anything is at the path, a symbolic link followed. Any error but "not there" (an
/// I/O error, a permission denied) is an error, with the path and its reason: taken for
/// "absent", it would have a file left unrecorded or written again.
[[nodiscard]] std::expected<bool, std::string> is_present(const std::string& path);

/// The folder and its missing parents.
[[nodiscard]] std::expected<void, std::string> make_folder(const std::string& path);

/// The SHA-1 of a text, in hex: a signature file's names its folder.
std::string sha1_of_text(const std::string& text);

}  // namespace update_server
