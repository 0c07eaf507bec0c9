#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "server/net/connection_limits.h"
#include "server/net/trusted_proxies.h"

namespace update_server {

struct ServerOptions {
  std::string folder;
  std::string cert_file;
  std::string key_file;
  std::string bind_address = "127.0.0.1";
  int https_port = 8443;
  int http_port = 8080;
  std::optional<std::string> public_url;  // without a trailing slash
  /// For a client to send a whole request; one that takes longer is dropped.
  std::chrono::seconds read_timeout{10};
  /// Connections one client address may hold at once; 0: no limit.
  std::size_t connections_per_address = ConnectionLimits{}.connections_per_address;
  /// The leading bits of an IPv6 address that name one client for that limit.
  unsigned ipv6_prefix_length = ConnectionLimits{}.ipv6_prefix_length;
  /// Connections held at once in all; nothing: as many as the descriptors allow.
  std::optional<std::size_t> max_connections;
  /// How long a cache may keep a file whose name does not fix its bytes; 0: it asks each time.
  std::chrono::seconds mutable_max_age{0};
  /// Where GET /metrics is served instead of on the two ports: an address and a port.
  std::optional<std::pair<std::string, int>> metrics_listen;
  /// The peers whose X-Forwarded-For or X-Real-IP names the client.
  TrustedProxies trusted_proxies;
  /// The key-exchange groups of the HTTPS port, in OpenSSL's list form, so that the machine's
  /// OpenSSL configuration does not decide. Only cheap ones: OpenSSL 3.0 takes any key share
  /// the client sends in a group of the list, so a P-384 there would let a client make every
  /// handshake, resumed ones too, cost the server some 20 times the processor of an X25519
  /// one. Every TLS 1.3 client has P-256; one that sends another share is asked again.
  std::string tls_groups = "X25519:P-256";
};

struct HelpRequest {};

/// Reads the command line (without the program name); "--name value" and "--name=value" alike.
[[nodiscard]] std::expected<std::variant<HelpRequest, ServerOptions>, std::string>
parse_server_options(std::span<const std::string_view> args);

/// The --help text.
extern const std::string_view usage_text;

}  // namespace update_server
