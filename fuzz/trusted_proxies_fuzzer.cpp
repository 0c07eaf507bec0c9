// The client a request names through proxies, from X-Forwarded-For and X-Real-IP as a client
// may send any bytes: an untrusted peer's word is never taken, a trusted one's gives a client
// address in its usual text (or the peer), and every address reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "trusted_proxies.h"

using update_server::IpAddress;
using update_server::TrustedProxies;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  TrustedProxies proxies;
  for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i)
    (void)proxies.add(input.ConsumeRandomLengthString(60));
  const std::string peer = input.ConsumeBool() ? "127.0.0.1" : input.ConsumeRandomLengthString(60);
  const auto field = [&input]() -> std::optional<std::string> {
    if (!input.ConsumeBool())
      return std::nullopt;
    return input.ConsumeRandomLengthString(400);
  };
  const auto forwarded_for = field();
  const auto real_ip = field();

  const std::string client = proxies.client_of(peer, forwarded_for, real_ip);
  if (!proxies.contains(peer)) {
    FUZZ_CHECK(client == peer);
  } else if (client != peer) {
    const auto address = IpAddress::parse(client);
    FUZZ_CHECK(address.has_value());
    FUZZ_CHECK(address->text() == client);
  }
  if (const auto address = IpAddress::parse(input.ConsumeRemainingBytesAsString())) {
    const auto again = IpAddress::parse(address->text());
    FUZZ_CHECK(again && again->bytes == address->bytes && again->ipv4 == address->ipv4);
  }
  return 0;
}
