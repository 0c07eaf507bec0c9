#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shared/minisign/key_list.h"

namespace shared {

struct TimeLimits {
  std::chrono::milliseconds connect;
  /// Each wait: for the response head, then for the body (the check reads it whole within
  /// one, the download waits at most one for each next piece).
  std::chrono::milliseconds request;
};

/// Where and how patiently the update procedure talks to the update server.
struct UpdateSettings {
  std::string primary_endpoint;   // https base URL by host name, no trailing slash
  std::string fallback_endpoint;  // http base URL by IPv4 address, ending in "/"
  TimeLimits check;
  TimeLimits download;
  unsigned tries;
  std::string ca_file;  // replaces the system trust store when not empty
  /// The keys that a download may be signed with, in the order of their generations, by a
  /// minisign signature served at its URL with ".minisig" appended; none: downloads are
  /// installed unchecked.
  std::optional<minisign::KeyList> update_keys;
  /// The most bytes a download may write, after any gzip coding is undone; a larger file
  /// fails the try and is dropped.
  std::uint64_t size_limit = std::uint64_t{2} << 30;
  /// The most tries of one download in all, those that continue the file included; each makes
  /// one connection for the file (after one for its signature).
  unsigned connection_limit = 32;

  /// The build's endpoints, CA file, update keys and size limit with the fixed limits: 5 s and
  /// 5 s for the check, 15 s and 15 s for the download, 5 tries, 32 connections. A built-in
  /// list of keys that does not parse is a fatal failure.
  static UpdateSettings built_in();
};

}  // namespace shared
