#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

namespace update_server {

/// The files of a platform's folder that the release in place no longer needs, each with the
/// time (seconds since 1970) it stopped being needed: answers given before then may still name
/// it, so it is removed only a grace period later. Kept in the platform's folder as
/// ".retired", one line a path: "<seconds> <path below the platform's folder>".
using RetiredFiles = std::map<std::string, std::int64_t, std::less<>>;

/// The record at path; none when there is no file.
[[nodiscard]] std::expected<RetiredFiles, std::string> read_retired_files(const std::string& path);

/// Writes the record at path whole, in place of the one there, synced.
[[nodiscard]] std::expected<void, std::string> write_retired_files(const std::string& path,
                                                                   const RetiredFiles& files);

}  // namespace update_server
