/*
 * Turns the server's command line into ServerOptions, a request for help, or a message saying what
 * is wrong. parse_server_options has read_command_line pass each option to take_option, which
 * stores plain text itself and leaves numbers to take_number. Small readers each turn one text
 * into a checked value or a message that quotes it, and set stores the value or passes the message
 * on. What is required is checked only after the whole line is read, so the options may come in
 * any order.
 */
#include "server/cli/server_options.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "server/cli/command_line.h"

namespace update_server {

// The defaults and ranges are plain text here. The values in force are those a fresh ServerOptions
// holds and those the readers below test, so a change to one of them needs the same change in this
// text.
const std::string_view usage_text =
    R"(Usage: update-server --folder DIR --cert FILE --key FILE [options]
       update-server publish --folder DIR --os OS --file FILE [options]
         (publishes a release with its patches; update-server publish --help)
       update-server prune --folder DIR --os OS [options]
         (removes what the release in place no longer needs; update-server prune --help)
       update-server rollout --folder DIR --os OS (--percent N | --halt)
         (widens, narrows or halts a release's share; update-server rollout --help)
       update-server status --folder DIR [--os OS] [--json]
         (shows what the folder serves; update-server status --help)

Answers the update checks of client bootstraps and serves the release files.

  POST /update-check.php   (also //update-check.php) takes the check's JSON body and answers
                           {"url":"","len":0} when the installed file's SHA-1 is the release's,
                           else the URL and length of the release file.
  GET  /releases/<path>    sends the file <path> of the release folder.

The release folder holds one folder per platform name ("linux", "macos", "windows"), each
with the launcher executable "launcher" and, optionally, the bootstrap "bootstrap".

Options:
  --folder DIR        the release folder
  --cert FILE         PEM certificate (chain) of the HTTPS port
  --key FILE          PEM private key of the HTTPS port
  --bind ADDRESS      address both ports listen on (default 127.0.0.1)
  --https-port PORT   HTTPS port (default 8443; 0 picks a free port)
  --http-port PORT    plain-HTTP port (default 8080; 0 picks a free port)
  --public-url URL    base URL of the files in answers (default: the scheme and Host
                      that each request arrived with)
  --read-timeout SEC  time a client has to send a whole request before it is dropped
                      (default 10)
  --connections-per-address N
                      connections one client address may hold at once (default 128; 0: no
                      limit, behind a proxy that limits its clients itself)
  --ipv6-prefix-length BITS
                      IPv6 clients count as one address per network of this prefix
                      (default 64: one subscriber's, whose every address is theirs; 128:
                      each address on its own)
  --max-connections N connections held at once in all (default and most: half the files
                      the process may open, less some for its own); beyond it a new one
                      takes an idle one's place
  --mutable-max-age SEC
                      how long caches may keep a file whose name does not fix its bytes,
                      such as "linux/launcher" (default 0: "Cache-Control: no-cache", each
                      use is revalidated); a file named by its SHA-1, and every patch, may be
                      kept a year ("immutable"); update checks are never kept ("no-store")
  --trusted-proxy ADDRESS[/BITS]
                      a load balancer or cache in front (repeatable): from these peers the
                      client is the rightmost address of X-Forwarded-For that is no trusted
                      proxy, else X-Real-IP; the log shows it ("<client> via <peer>") and the
                      per-address limit counts each connection for the client it serves
  --metrics-listen ADDRESS:PORT
                      serve GET /metrics on this address and port (plain HTTP; an IPv6
                      address in brackets) instead of on the two ports
  --tls-groups LIST   the key-exchange groups of the HTTPS port, by OpenSSL's names, joined
                      by ":" (default X25519:P-256, whatever the machine's OpenSSL
                      configuration says); a client's key share in one of them is taken, else
                      the client is asked for another of them (HelloRetryRequest)
  --help              show this text

GET /health answers 200 while the release folder can be read, for a load balancer's checks;
GET /metrics gives the server's counters in Prometheus's text format.

Each request is logged on standard error in one line. SIGINT or SIGTERM stops the server.
)";

namespace {

using Unexpected = std::unexpected<std::string>;

// Zero is accepted, since it asks for any free port. The name is passed in because several options
// share this reader and the message must say which one was wrong.
std::expected<int, std::string> port_of(std::string_view name, std::string_view text) {
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit and still succeeds, so "8080x" gives
  // 8080 and only the comparison of end refuses it. Empty text and a number too large for int set
  // error; "-1" is read and then refused by the range.
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Unexpected(std::string(name) + " needs a port number from 0 to 65535, not \"" +
                      std::string(text) + "\"");
  }
  return port;
}

// Zero is refused rather than taken as "no limit", so a client's time to send its request stays
// bounded, by an hour at most.
std::expected<std::chrono::seconds, std::string> seconds_of(std::string_view name,
                                                            std::string_view text) {
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 3600) {
    return Unexpected(std::string(name) + " needs a number of seconds from 1 to 3600, not \"" +
                      std::string(text) + "\"");
  }
  return std::chrono::seconds(seconds);
}

// Unlike seconds_of, this takes 0, which is the default and has caches revalidate at each use. The
// upper bound is 365 days of 86400 seconds.
std::expected<std::chrono::seconds, std::string> max_age_of(std::string_view name,
                                                            std::string_view text) {
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size() || seconds < 0 ||
      seconds > 31536000) {
    return Unexpected(std::string(name) + " needs a number of seconds from 0 to 31536000, not \"" +
                      std::string(text) + "\"");
  }
  return std::chrono::seconds(seconds);
}

// Splits the text into an address and a port. Only the port's value is checked here; whether the
// address can be listened on shows when the server binds it.
std::expected<std::pair<std::string, int>, std::string> listen_address_of(std::string_view text) {
  // Quotes the whole option rather than the part that failed, so each malformed shape gets the
  // same message.
  const auto refused = [text] {
    return Unexpected("--metrics-listen needs ADDRESS:PORT, not \"" + std::string(text) + "\"");
  };
  std::string_view address;
  std::string_view port;
  if (text.starts_with('[')) {
    // The brackets keep an IPv6 address's own colons apart from the port's: in "[::1]:9100" the
    // "]:" is found at 4, which gives the address "::1" and the port "9100".
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return refused();
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // Without brackets there must be exactly one colon, so that the first and the last are the
    // same. "::1:9100" is refused, because where its address ends would be a guess.
    if (colon == std::string_view::npos || text.find(':') != colon)
      return refused();
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Catches ":9100" and "[]:9100": listening on every address has to be asked for by a written
  // address, not by leaving it out.
  if (address.empty())
    return refused();
  const auto number = port_of("--metrics-listen", port);
  if (!number)
    return Unexpected(number.error());
  return std::pair(std::string(address), *number);
}

// Zero passes, as it means "no limit" for --connections-per-address; an option that cannot take it
// must refuse it itself.
std::expected<std::size_t, std::string> count_of(std::string_view name, std::string_view text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // No test for negative numbers is needed: from_chars reads no minus sign into an unsigned type,
  // so "-1" fails as no number.
  if (error != std::errc() || end != text.data() + text.size() || count > 1000000) {
    return Unexpected(std::string(name) + " needs a number from 0 to 1000000, not \"" +
                      std::string(text) + "\"");
  }
  return count;
}

// An IPv6 address has 128 bits, so 128 counts each address on its own. A prefix of 0 would put all
// IPv6 clients into one network with one shared limit, and is refused.
std::expected<unsigned, std::string> prefix_length_of(std::string_view text) {
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
  if (error != std::errc() || end != text.data() + text.size() || bits < 1 || bits > 128) {
    return Unexpected("--ipv6-prefix-length needs a number of bits from 1 to 128, not \"" +
                      std::string(text) + "\"");
  }
  return bits;
}

// Only the scheme is checked, in lower case as written here; the rest of the URL is kept as given.
std::expected<std::string, std::string> public_url_of(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://")) {
    return Unexpected("--public-url needs an http:// or https:// URL, not \"" + std::string(text) +
                      "\"");
  }
  // Drops every slash at the end, not just one: a base ending in "/files//" is stored ending in
  // "/files".
  while (text.ends_with('/'))
    text.remove_suffix(1);
  return std::string(text);
}

/// Sets field to what was read, or passes the reason it was not on.
template <class Field, class Value>
std::expected<void, std::string> set(Field& field, std::expected<Value, std::string> value) {
  // On failure the field keeps what it held. Field and Value are separate types so that a plain
  // value can also be set into an optional field, such as a count into max_connections.
  if (!value)
    return Unexpected(std::move(value.error()));
  field = std::move(*value);
  return {};
}

// Refuses the 0 that count_of lets through: serve itself uses 0 for the case where neither this
// option nor the descriptor limit gives a number.
std::expected<std::size_t, std::string> max_connections_of(std::string_view text) {
  auto count = count_of("--max-connections", text);
  // The first test lets an error from count_of pass on unchanged and guards the reading of the
  // value.
  if (count && *count == 0)
    return Unexpected("--max-connections needs a number from 1 to 1000000, not \"0\"");
  return count;
}

/// The options that take a number: ports, times, counts.
std::expected<void, std::string> take_number(ServerOptions& options, std::string_view name,
                                             std::string_view text) {
  if (name == "--https-port")
    return set(options.https_port, port_of(name, text));
  if (name == "--http-port")
    return set(options.http_port, port_of(name, text));
  if (name == "--read-timeout")
    return set(options.read_timeout, seconds_of(name, text));
  if (name == "--connections-per-address")
    return set(options.connections_per_address, count_of(name, text));
  if (name == "--max-connections")
    return set(options.max_connections, max_connections_of(text));
  if (name == "--ipv6-prefix-length")
    return set(options.ipv6_prefix_length, prefix_length_of(text));
  // Reached by --mutable-max-age, but also by any other name not tested above. A new option with a
  // number needs its own test before this line, or its text would be stored as the cache age.
  return set(options.mutable_max_age, max_age_of(name, text));
}

// Most text options are stored unread, and a wrong path or address shows only when the server
// starts. --trusted-proxy adds to a collection instead of assigning, which is what lets it be
// repeated, and its own check of the text is returned.
std::expected<void, std::string> take_option(ServerOptions& options, std::string_view name,
                                             std::string_view text) {
  if (name == "--folder")
    options.folder = text;
  else if (name == "--cert")
    options.cert_file = text;
  else if (name == "--key")
    options.key_file = text;
  else if (name == "--bind")
    options.bind_address = text;
  // OpenSSL alone knows which names it accepts: the server checks the list as it starts.
  else if (name == "--tls-groups")
    options.tls_groups = text;
  else if (name == "--trusted-proxy")
    return options.trusted_proxies.add(text);
  else if (name == "--metrics-listen")
    return set(options.metrics_listen, listen_address_of(text));
  else if (name == "--public-url")
    return set(options.public_url, public_url_of(text));
  else
    return take_number(options, name, text);
  // Only the plain assignments come here, and they cannot fail; the other branches have returned
  // their own result.
  return {};
}

}  // namespace

// The checks run in a fixed order: first errors from reading the line, then help, then the
// required options. No file is opened here, so a successful result does not mean that the folder
// or the certificate can be used.
std::expected<std::variant<HelpRequest, ServerOptions>, std::string> parse_server_options(
    std::span<const std::string_view> args) {
  ServerOptions options;
  // A new option has to be named here as well as handled in take_option or take_number. The
  // array's size must grow with it: one too small does not compile, one too large leaves an empty
  // name at the end. --help is not listed, since read_command_line reports it by its own result.
  constexpr std::array<std::string_view, 15> known = {"--folder",
                                                      "--cert",
                                                      "--key",
                                                      "--bind",
                                                      "--https-port",
                                                      "--http-port",
                                                      "--public-url",
                                                      "--read-timeout",
                                                      "--connections-per-address",
                                                      "--ipv6-prefix-length",
                                                      "--max-connections",
                                                      "--mutable-max-age",
                                                      "--metrics-listen",
                                                      "--trusted-proxy",
                                                      "--tls-groups"};
  const auto take = [&options](std::string_view name, std::string_view text) {
    return take_option(options, name, text);
  };
  // No list of flags is passed, unlike for rollout: each of these options comes with a value.
  const auto read = read_command_line(args, known, take);
  if (!read)
    return Unexpected(read.error());
  // Comes before the required options are checked, so that --help can be given without a folder or
  // a certificate.
  if (*read == CommandLine::Help)
    return HelpRequest{};
  // Empty counts as not given, so --folder with an empty value gets this same message.
  if (options.folder.empty())
    return Unexpected("--folder is required");
  // Both are needed even if only the plain HTTP port will be used, because serve sets up TLS
  // before it listens on either port.
  if (options.cert_file.empty() || options.key_file.empty()) {
    return Unexpected("--cert and --key are required");
  }
  return options;
}

}  // namespace update_server
