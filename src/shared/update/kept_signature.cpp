#include "shared/update/kept_signature.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "base/file_into_place.h"
#include "base/small_file.h"
#include "base/utc_time.h"
#include "shared/minisign/signing_time.h"

namespace shared {

namespace {

// Far beyond a minisign signature file with its comments.
constexpr std::size_t kept_size_limit = 64 << 10;

std::string kept_path(const std::string& target) {
  return target + ".minisig";
}

}  // namespace

KeptSignature KeptSignature::read(const std::string& target, const minisign::KeyList& keys,
                                  const minisign::ReleaseTarget& release) {
  IoResult<std::string> text = read_small_file(kept_path(target), kept_size_limit);
  if (!text)
    return KeptSignature(std::nullopt);
  const auto signature = minisign::PrecheckedSignature::check(std::move(*text), keys);
  // A signature for another release would hold this one back for nothing; it may have been
  // kept by a bootstrap that installed whatever the key had signed.
  if (!signature || !minisign::check_target(signature->file().trusted_comment, release))
    return KeptSignature(std::nullopt);
  // check_target has found the time at the comment's start.
  return KeptSignature(Floor{signature->file().key_id, signature->generation(),
                             *minisign::signing_time(signature->file().trusted_comment)});
}

IoResult<void> KeptSignature::keep(const std::string& target,
                                   const minisign::PrecheckedSignature& signature) {
  const std::string kept = kept_path(target);
  // Readable by all, as the installed release beside it is.
  auto kept_in_place =
      write_into_place(kept, kept + ".download", std::as_bytes(std::span(signature.text())), 0644);
  if (!kept_in_place)
    return std::unexpected(std::move(kept_in_place.error().error));
  return {};
}

std::expected<void, std::string> KeptSignature::allows(
    const minisign::PrecheckedSignature& offered) const {
  if (!floor_ || offered.generation() > floor_->generation)
    return {};
  if (offered.generation() < floor_->generation) {
    // The generations are places on this bootstrap's list, not the vendor's count of keys.
    return std::unexpected(
        "the release was signed by key " + minisign::key_id_text(offered.file().key_id) +
        ", of an earlier generation than the installed one's key " +
        minisign::key_id_text(floor_->key_id) + " (" + std::to_string(offered.generation()) +
        " and " + std::to_string(floor_->generation) + " on this bootstrap's list)");
  }
  const std::optional<std::uint64_t> offered_at =
      minisign::signing_time(offered.file().trusted_comment);
  if (!offered_at || *offered_at >= floor_->signed_at)
    return {};
  return std::unexpected("the release was signed at " + utc_time_text(*offered_at) +
                         ", before the installed one, signed at " +
                         utc_time_text(floor_->signed_at));
}

}  // namespace shared
