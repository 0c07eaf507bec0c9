#pragma once

/// Whether the libcurl that the program runs with, which may be older than the headers it was
/// built against (macOS 11 comes with 7.64.1), is the given release or newer.
namespace shared::http {

[[nodiscard]] bool libcurl_is_at_least(unsigned major, unsigned minor, unsigned patch);

}  // namespace shared::http
