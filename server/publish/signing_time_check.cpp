/*
 * Refuses a signature whose time would make players turn down this release or later ones. The time
 * comes from the signature file's trusted comment and is compared first with this machine's clock,
 * then with the time of the release in place. A signature without a readable time takes part in
 * neither comparison.
 */
#include "server/publish/signing_time_check.h"

#include "base/utc_time.h"
#include "shared/minisign/signature_file.h"
#include "shared/minisign/signing_time.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

// A signature that does not parse and one without a time both come out as no time, so callers
// cannot tell them apart.
std::optional<std::uint64_t> time_of(std::string_view signature) {
  auto file = shared::minisign::SignatureFile::parse(signature);
  if (!file)
    return std::nullopt;
  return shared::minisign::signing_time(file->trusted_comment);
}

constexpr std::string_view sign_again =
    "sign the release again now, with -t \"timestamp:$(date +%s)<tab>file:launcher<tab>os:<os>\"";

}  // namespace

std::expected<void, std::string> check_signing_time(std::string_view signature,
                                                    const std::optional<SignedInPlace>& in_place,
                                                    std::uint64_t now_seconds) {
  const auto signed_at = time_of(signature);
  if (!signed_at)
    return {};
  const auto allowance = static_cast<std::uint64_t>(signing_clock_allowance.count());
  // The allowance is added to now rather than taken from the signature's time, as unsigned times
  // would wrap below zero. With now at 1000 and 300 allowed, 1300 passes and 1301 is refused.
  if (*signed_at > now_seconds + allowance) {
    return Unexpected("the signature's time, " + shared::utc_time_text(*signed_at) +
                      ", lies in the future (it is " + shared::utc_time_text(now_seconds) +
                      " here, and " + std::to_string(allowance) +
                      " s are allowed for clocks that differ): every player who installed it "
                      "would refuse each later release signed before that time; " +
                      std::string(sign_again));
  }
  if (!in_place)
    return {};
  const auto in_place_at = time_of(in_place->signature);
  // Equal times pass, so the release in place can be published again with the signature it has.
  if (!in_place_at || *signed_at >= *in_place_at)
    return {};
  return Unexpected("the signature's time, " + shared::utc_time_text(*signed_at) +
                    ", is earlier than that of the release in place (" + in_place->sha1 +
                    ", signed at " + shared::utc_time_text(*in_place_at) +
                    "): every player who has that release would refuse this one; " +
                    std::string(sign_again) +
                    " (after a release signed in the future by mistake: docs/releasing.md, "
                    "\"A signature from the future\")");
}

}  // namespace update_server
