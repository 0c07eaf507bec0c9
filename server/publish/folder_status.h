#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace update_server {

/// What one platform's folder serves, as a vendor asks it: the release in place, its signing,
/// its rollout, its patches, what is retired and the disk it takes. Read without the publish
/// lock: a publish under way may show half done, as a check would find it.
struct PlatformStatus {
  struct Named {
    std::string sha1;
    std::string label;  // empty: none
  };
  struct InPlace {
    Named release;
    std::uint64_t size = 0;
    std::string path;  // below the folder: its content-named copy, or <os>/launcher
    std::optional<std::uint64_t> signed_at;  // seconds since 1970; none: unsigned or no time
    std::string signed_by;                   // the signature's key id; empty: unsigned
    unsigned signed_generation = 0;          // its place on the folder's list; 0: not on it
  };
  struct Rollout {
    int percent = 100;
    bool halted = false;
    std::optional<Named> stable;
    std::vector<std::string> held;
  };
  struct Patch {
    std::string from;                   // the SHA-1 of its base, a kept previous release
    std::optional<std::uint64_t> size;  // none: no patch from it
  };
  struct Retired {
    std::string path;  // below the folder, as the record has it: a file or a folder
    std::int64_t since = 0;
  };

  std::string os;
  std::optional<InPlace> release;
  std::vector<std::string> keys;  // the key ids of <os>/.public-key in order; empty: none
  std::optional<Rollout> rollout;
  std::vector<Patch> patches;
  std::vector<Retired> retired;
  std::uint64_t disk_used = 0;  // the blocks of the platform's files, each file once
  std::uint64_t disk_free = 0;  // on its file system, for this user
};

/// The status of the platform os, or of every platform folder there is (none given).
[[nodiscard]] std::expected<std::vector<PlatformStatus>, std::string> folder_status(
    const std::string& folder, const std::optional<std::string>& os);

}  // namespace update_server
