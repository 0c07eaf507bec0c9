// Which client a request comes from: only a trusted proxy's X-Forwarded-For or X-Real-IP
// names another than the peer, and only the hops that no trusted proxy added count.
#include "server/net/trusted_proxies.h"

#include <gtest/gtest.h>

#include "server/net/client_gate.h"

namespace {

using update_server::TrustedProxies;

TrustedProxies proxies_of(std::initializer_list<std::string_view> networks) {
  TrustedProxies proxies;
  for (const auto network : networks)
    EXPECT_TRUE(proxies.add(network).has_value()) << network;
  return proxies;
}

TEST(TrustedProxiesTest, TakesTheRightmostHopThatNoTrustedProxyAdded) {
  const TrustedProxies proxies = proxies_of({"127.0.0.1", "10.0.0.0/8", "2001:db8:1::/48"});
  const struct {
    const char* name;
    std::string peer;
    std::optional<std::string> forwarded_for;
    std::optional<std::string> real_ip;
    std::string client;
  } cases[] = {
      {"an untrusted peer's word counts for nothing", "192.0.2.1", "203.0.113.7", "203.0.113.8",
       "192.0.2.1"},
      {"one hop", "127.0.0.1", "203.0.113.7", std::nullopt, "203.0.113.7"},
      {"the client's own entries are left of the hop", "127.0.0.1", "1.1.1.1, 203.0.113.7",
       std::nullopt, "203.0.113.7"},
      {"trusted hops are passed over", "127.0.0.1", "198.51.100.2,203.0.113.7, 10.1.2.3 ,10.9.9.9",
       std::nullopt, "203.0.113.7"},
      {"all trusted: the leftmost", "127.0.0.1", "10.1.2.3, 10.4.5.6", std::nullopt, "10.1.2.3"},
      {"an IPv6 client, written the usual way", "127.0.0.1", "2001:DB8:0:0::7", std::nullopt,
       "2001:db8::7"},
      {"an IPv6 proxy in the chain", "127.0.0.1", "203.0.113.7, 2001:db8:1:5::1", std::nullopt,
       "203.0.113.7"},
      {"an IPv4-mapped peer is the IPv4 proxy", "::ffff:127.0.0.1", "203.0.113.7", std::nullopt,
       "203.0.113.7"},
      {"a hop that is no address: the peer", "127.0.0.1", "203.0.113.7, unknown", std::nullopt,
       "127.0.0.1"},
      {"a hop with a port is no address", "127.0.0.1", "203.0.113.7:5555", std::nullopt,
       "127.0.0.1"},
      {"empty list members are skipped", "127.0.0.1", " , 203.0.113.7,,", std::nullopt,
       "203.0.113.7"},
      {"X-Real-IP without X-Forwarded-For", "127.0.0.1", std::nullopt, " 203.0.113.9 ",
       "203.0.113.9"},
      {"X-Forwarded-For over X-Real-IP", "127.0.0.1", "203.0.113.7", "203.0.113.9", "203.0.113.7"},
      {"an X-Real-IP that is no address", "127.0.0.1", std::nullopt, "localhost", "127.0.0.1"},
      {"neither field", "127.0.0.1", std::nullopt, std::nullopt, "127.0.0.1"},
      {"an empty X-Forwarded-For, then X-Real-IP", "127.0.0.1", "", "203.0.113.9", "203.0.113.9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(proxies.client_of(row.peer, row.forwarded_for, row.real_ip), row.client);
  }
  EXPECT_EQ(TrustedProxies().client_of("127.0.0.1", "203.0.113.7", std::nullopt), "127.0.0.1");
}

TEST(TrustedProxiesTest, NetworksAreAddressesWithPrefixLengths) {
  const TrustedProxies proxies = proxies_of({"192.168.16.0/20", "::1", "fd00::/8", "0.0.0.0/0"});
  EXPECT_TRUE(proxies.contains("192.168.31.255"));
  EXPECT_TRUE(proxies.contains("::1"));
  EXPECT_TRUE(proxies.contains("fdff::1"));
  EXPECT_FALSE(proxies.contains("fe00::1"));
  EXPECT_FALSE(proxies.contains("::2"));
  EXPECT_FALSE(proxies.contains("not an address"));
  // 0.0.0.0/0 is every IPv4 address, and no IPv6 one.
  EXPECT_TRUE(proxies.contains("8.8.8.8"));
  EXPECT_FALSE(proxies.contains("2001:db8::1"));
  const TrustedProxies narrow = proxies_of({"192.168.16.0/20"});
  EXPECT_FALSE(narrow.contains("192.168.32.0"));
  EXPECT_FALSE(narrow.contains("192.168.15.255"));

  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"localhost", "no IPv4 or IPv6 address"}, {"10.0.0.0/33", "BITS is from 0 to 32"},
      {"::/129", "BITS is from 0 to 128"},      {"10.0.0.0/", "BITS is from 0 to 32"},
      {"10.0.0.0/8x", "BITS is from 0 to 32"},  {"10.0.0.0/-1", "BITS is from 0 to 32"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.text);
    TrustedProxies any;
    const auto added = any.add(row.text);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "--trusted-proxy needs ADDRESS or ADDRESS/BITS, not \"" + row.text +
                                 "\": " + row.error);
  }
}

// Behind a proxy each connection counts for the client it serves now, by address as the
// server counts its own clients: an IPv6 client by its network.
TEST(ClientGateTest, AProxysConnectionsCountForTheirClients) {
  update_server::ClientGate gate(2, 64, proxies_of({"127.0.0.1"}));
  EXPECT_TRUE(gate.admit_request(20, "203.0.113.7"));
  EXPECT_TRUE(gate.admit_request(20, "203.0.113.7"));  // the same client again
  EXPECT_TRUE(gate.admit_request(21, "203.0.113.7"));
  EXPECT_FALSE(gate.admit_request(22, "203.0.113.7"));
  // A connection that moves on to another client frees its place.
  EXPECT_TRUE(gate.admit_request(21, "203.0.113.8"));
  EXPECT_TRUE(gate.admit_request(22, "203.0.113.7"));
  gate.leave(20);
  gate.leave(22);
  EXPECT_TRUE(gate.admit_request(23, "203.0.113.7"));
  EXPECT_TRUE(gate.admit_request(24, "203.0.113.7"));
  // Two addresses of one IPv6 network are one client.
  EXPECT_TRUE(gate.admit_request(30, "2001:db8:1:2::1"));
  EXPECT_TRUE(gate.admit_request(31, "2001:db8:1:2::2"));
  EXPECT_FALSE(gate.admit_request(32, "2001:db8:1:2:ffff::3"));
  EXPECT_TRUE(gate.admit_request(32, "2001:db8:1:3::1"));
  // Unlimited.
  update_server::ClientGate open(0, 64, {});
  for (int socket = 0; socket < 300; ++socket)
    EXPECT_TRUE(open.admit_request(socket, "192.0.2.1"));
}

}  // namespace
