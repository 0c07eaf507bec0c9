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

/// The folder and its missing parents.
[[nodiscard]] std::expected<void, std::string> make_folder(const std::string& path);

/// The SHA-1 of a text, in hex: a signature file's names its folder.
std::string sha1_of_text(const std::string& text);

}  // namespace update_server
