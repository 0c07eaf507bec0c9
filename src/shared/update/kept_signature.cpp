#include "shared/update/kept_signature.h"

#include <array>
#include <cstddef>
#include <span>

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

KeptSignature KeptSignature::read(const std::string& target, const minisign::PublicKey& key,
                                  const minisign::ReleaseTarget& release) {
  IoResult<std::string> text = read_small_file(kept_path(target), kept_size_limit);
  if (!text)
    return KeptSignature(std::nullopt);
  const auto signature = minisign::PrecheckedSignature::check(std::move(*text), key);
  // A signature for another release would hold this one back for nothing; it may have been
  // kept by a bootstrap that installed whatever the key had signed.
  if (!signature || !minisign::check_target(signature->file().trusted_comment, release))
    return KeptSignature(std::nullopt);
  return KeptSignature(minisign::signing_time(signature->file().trusted_comment));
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
  const std::optional<std::uint64_t> offered_at =
      minisign::signing_time(offered.file().trusted_comment);
  if (!signed_at_ || !offered_at || *offered_at >= *signed_at_)
    return {};
  return std::unexpected("the release was signed at " + utc_time_text(*offered_at) +
                         ", before the installed one, signed at " + utc_time_text(*signed_at_));
}

}  // namespace shared
