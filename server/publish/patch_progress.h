#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace update_server {

/// How far publish has got with the patch from one base, made and checked at once: the bytes
/// of the release it has gone through, of all of them.
struct PatchProgress {
  std::string_view base_sha1;
  std::uint64_t done;
  std::uint64_t total;
};

/// Told of a patch's progress as it goes: first with nothing done, then as it gets on. The
/// patch's outcome comes after it as a line of publish's report, before the next patch's.
using PatchProgressReport = std::function<void(const PatchProgress&)>;

}  // namespace update_server
