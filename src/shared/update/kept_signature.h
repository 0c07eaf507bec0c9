#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/public_key.h"
#include "shared/minisign/release_target.h"

namespace shared {

/// The signature of the release installed at a target, kept beside it at "<target>.minisig"
/// after each signed install, so that an older release, however validly signed, is not
/// installed over a newer one.
class KeptSignature {
 public:
  /// What is kept for target. Nothing kept, a kept file that is not a signature by key, and
  /// one that does not name the release (kept by an older bootstrap, or for another platform's
  /// release installed before releases were bound to theirs) all leave the signing time
  /// unknown.
  static KeptSignature read(const std::string& target, const minisign::PublicKey& key,
                            const minisign::ReleaseTarget& release);

  /// Keeps signature as target's: written to a new temporary file beside it (what was there is
  /// removed, a link never followed), synced, then renamed over the kept one, so that a crash
  /// leaves either the old or the new one in place.
  [[nodiscard]] static IoResult<void> keep(const std::string& target,
                                           const minisign::PrecheckedSignature& signature);

  /// Whether the offered release may replace the installed one: not when both signing times
  /// are known and the offered one is the earlier. The error names both times.
  [[nodiscard]] std::expected<void, std::string> allows(
      const minisign::PrecheckedSignature& offered) const;

 private:
  explicit KeptSignature(std::optional<std::uint64_t> signed_at) : signed_at_(signed_at) {}

  std::optional<std::uint64_t> signed_at_;
};

}  // namespace shared
