// What a trusted proxy says of its client, X-Forwarded-For and X-Real-IP as any text, and any
// text as a trusted network or an address: an address that is read writes out as text that
// reads back the same, and the client named is the peer itself or an address that parses,
// the peer whenever it is not trusted.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "server/net/trusted_proxies.h"

namespace {

using update_server::IpAddress;
using update_server::TrustedProxies;

std::optional<std::string> field(FuzzedDataProvider& input) {
  if (!input.ConsumeBool())
    return std::nullopt;
  return input.ConsumeRandomLengthString(256);
}

void check_address(const std::string& text) {
  const auto address = IpAddress::parse(text);
  if (!address)
    return;
  const auto again = IpAddress::parse(address->text());
  FUZZ_CHECK(again && again->bytes == address->bytes && again->ipv4 == address->ipv4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string network = input.ConsumeRandomLengthString(64);
  const std::string peer = input.ConsumeRandomLengthString(64);
  const auto forwarded_for = field(input);
  const auto real_ip = field(input);
  check_address(network);
  check_address(peer);

  TrustedProxies proxies;
  if (!proxies.add(network))
    FUZZ_CHECK(proxies.empty());
  (void)proxies.add("127.0.0.0/8");
  const std::string client = proxies.client_of(peer, forwarded_for, real_ip);
  if (!proxies.contains(peer))
    FUZZ_CHECK(client == peer);
  else if (client != peer)
    FUZZ_CHECK(IpAddress::parse(client).has_value());
  check_address(client);
  return 0;
}
