#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update_server {

/// How far a signature's time may lie ahead of this machine's clock: the clocks of the signing
/// machine and of this one may differ by a little, and the signature may have been made on a
/// machine whose clock is ahead. Five minutes, the usual allowance between machines that keep
/// time (Kerberos's): a release signed that far ahead holds back a correct signature for as long
/// at most; one signed days or years ahead, a clock or a typing error, would hold back every
/// later release from every player who installed it.
inline constexpr std::chrono::seconds signing_clock_allowance{5 * 60};

/// The release in place as the signing time check sees it.
struct SignedInPlace {
  std::string sha1;
  std::string signature;  // its signature file's text
};

/// Whether the signature (a signature file's text) may be published: not when its time lies
/// beyond now and the allowance, nor when it is earlier than the signature of the release in
/// place, which every player who has that release would refuse. A signature without a time
/// (a trusted comment that does not begin with one) passes, as bootstraps take it. The error
/// names the times in UTC and what to do.
[[nodiscard]] std::expected<void, std::string> check_signing_time(
    std::string_view signature, const std::optional<SignedInPlace>& in_place,
    std::uint64_t now_seconds);

}  // namespace update_server
