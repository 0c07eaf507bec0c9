#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "shared/minisign/key_id.h"
#include "shared/minisign/key_list.h"
#include "shared/minisign/prechecked_signature.h"
#include "shared/minisign/release_target.h"

namespace shared {

/// The signature of the release installed at a target, kept beside it at "<target>.minisig"
/// after each signed install, so that an older release, however validly signed, is not
/// installed over a newer one. The kept file is the signature as minisign made it, so it names
/// the key that made it, and that key's place in the running bootstrap's list is its
/// generation: a release of a later generation is newer whatever its time of signing, one of
/// an earlier generation older, and within one generation the times decide.
class KeptSignature {
 public:
  /// What is kept for target. Nothing kept, a kept file that is not a signature by a key of the
  /// list, and one that does not name the release (kept by an older bootstrap, or for another
  /// platform's release installed before releases were bound to theirs) hold nothing back. A
  /// key that is not on the list is taken for one of a generation before the list's first, a
  /// key retired since; it cannot be told from a key of a later bootstrap, which a bootstrap
  /// of this list could not check anyway.
  static KeptSignature read(const std::string& target, const minisign::KeyList& keys,
                            const minisign::ReleaseTarget& release);

  /// Keeps signature as target's: written to a new temporary file beside it (what was there is
  /// removed, a link never followed), synced, then renamed over the kept one, so that a crash
  /// leaves either the old or the new one in place.
  [[nodiscard]] static IoResult<void> keep(const std::string& target,
                                           const minisign::PrecheckedSignature& signature);

  /// Whether the offered release, prechecked against the list the kept one was read with, may
  /// replace the installed one: not when it is of an earlier generation, nor of the same one
  /// and signed earlier. The error names both keys and their places on the list, or both times.
  [[nodiscard]] std::expected<void, std::string> allows(
      const minisign::PrecheckedSignature& offered) const;

 private:
  // The installed release's key, its generation and its time of signing.
  struct Floor {
    minisign::KeyId key_id;
    unsigned generation;
    std::uint64_t signed_at;
  };

  explicit KeptSignature(std::optional<Floor> floor) : floor_(floor) {}

  std::optional<Floor> floor_;
};

}  // namespace shared
