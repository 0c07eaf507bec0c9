#include "shared/http/proxy_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/http/http_client.h"
#include "support/loopback.h"
#include "support/test_server.h"
#include "support/tinyproxy.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using shared::http::Client;
using shared::http::ClientSettings;
using shared::http::HttpResult;
using shared::http::Method;
using shared::http::proxy_options;
using shared::http::ProxyOptions;
using shared::http::ProxySettings;
using shared::http::Response;
using shared::http::Scheme;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;
using test_support::Tinyproxy;
using testing::ElementsAre;
using testing::HasSubstr;

ProxySettings::Proxy on(std::string host, int port) {
  return {.enabled = true, .host = std::move(host), .port = port};
}

TEST(ProxySettings, SystemSettingsBecomeCurlsOptionsForEachRequest) {
  struct Case {
    std::string name;
    ProxySettings settings;
    Scheme scheme;
    std::string host;
    std::optional<ProxyOptions> options;
  };
  const ProxySettings::Proxy disabled{.enabled = false, .host = "proxy", .port = 3128};
  const Case cases[] = {
      {"nothing enabled leaves it to the environment",
       {},
       Scheme::Https,
       "example.com",
       std::nullopt},
      {"a proxy switched off counts as none",
       {.http = disabled, .https = disabled},
       Scheme::Http,
       "example.com",
       std::nullopt},
      {"enabled without a host counts as none",
       {.https = on("", 3128)},
       Scheme::Https,
       "example.com",
       std::nullopt},
      {"http URLs take the web proxy",
       {.http = on("proxy", 3128), .https = on("tls", 8443)},
       Scheme::Http,
       "example.com",
       ProxyOptions{"http://proxy:3128", ""}},
      {"https URLs take the secure web proxy, tunnelled",
       {.http = on("proxy", 3128), .https = on("tls", 8443)},
       Scheme::Https,
       "example.com",
       ProxyOptions{"http://tls:8443", ""}},
      {"no proxy for the scheme: direct",
       {.http = on("proxy", 3128)},
       Scheme::Https,
       "example.com",
       ProxyOptions{"", ""}},
      {"SOCKS where the scheme has none, names resolved by the proxy",
       {.http = on("proxy", 3128), .socks = on("socks", 0)},
       Scheme::Https,
       "example.com",
       ProxyOptions{"socks5h://socks:1080", ""}},
      {"a web proxy without a port: 80",
       {.http = on("proxy", 0)},
       Scheme::Http,
       "example.com",
       ProxyOptions{"http://proxy:80", ""}},
      {"an IPv6 proxy in brackets",
       {.https = on("fd00::1", 3128)},
       Scheme::Https,
       "example.com",
       ProxyOptions{"http://[fd00::1]:3128", ""}},
      {"simple host names excluded",
       {.https = on("proxy", 3128), .exclude_simple_hostnames = true},
       Scheme::Https,
       "updates",
       ProxyOptions{"", ""}},
      {"a name with a dot is not simple",
       {.https = on("proxy", 3128), .exclude_simple_hostnames = true},
       Scheme::Https,
       "updates.example.com",
       ProxyOptions{"http://proxy:3128", ""}},
      {"nor is an IPv6 address",
       {.https = on("proxy", 3128), .exclude_simple_hostnames = true},
       Scheme::Https,
       "[::1]",
       ProxyOptions{"http://proxy:3128", ""}},
      {"exceptions in curl's words",
       {.https = on("proxy", 3128),
        .exceptions = {"*.local", "169.254/16", " example.com ", "192.168.1.*", "10.0.0.0/8",
                       ".corp", "a*b.com", "", "::1"}},
       Scheme::Https,
       "example.com",
       ProxyOptions{"http://proxy:3128",
                    ".local,169.254.0.0/16,example.com,192.168.1.0/24,10.0.0.0/8,.corp,::1"}},
      // A comma or a tab would split an entry in curl's list: ",*" would be everything.
      {"exceptions that curl would read as others",
       {.https = on("proxy", 3128), .exceptions = {",*", "a.com,b.com", "x\ty", "c.com"}},
       Scheme::Https,
       "example.com",
       ProxyOptions{"http://proxy:3128", "c.com"}},
      {"an exception of * for everything",
       {.https = on("proxy", 3128), .exceptions = {"x", "*"}},
       Scheme::Https,
       "example.com",
       ProxyOptions{"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_options(c.settings, c.scheme, c.host), c.options);
  }
}

// The HTTP client with system proxy settings, against a real proxy.
ClientSettings through(ProxySettings proxies) {
  return {2000ms, 5000ms, test_support::test_pki_file("ca.pem"), std::move(proxies)};
}

HttpResult<Response> get(const std::string& url, ClientSettings settings) {
  HttpResult<Client> client = Client::create(std::move(settings));
  EXPECT_TRUE(client.has_value());
  return std::move(*client).send({Method::Get, url, {}, ""});
}

std::string body_of(HttpResult<Response> response) {
  EXPECT_TRUE(response.has_value()) << response.error().describe();
  if (!response)
    return "";
  return response->read_to_end(1 << 20).value_or("read failed");
}

TEST(ProxySettings, SystemProxiesCarryHttpsThroughATunnelAndHttpThroughTheProxy) {
  Tinyproxy proxy;
  TestServer secure(
      [](const RecordedRequest&) {
        return Reply::answer(203, "secure", {{"x-from", "server"}});
      },
      test_support::test_pki_tls("localhost"));
  TestServer plain([](const RecordedRequest&) { return Reply::answer(200, "plain"); });
  const ProxySettings settings{.http = on("127.0.0.1", proxy.port()),
                               .https = on("127.0.0.1", proxy.port())};

  // The head is the server's, not the proxy's answer to CONNECT.
  HttpResult<Response> tunnelled = get(secure.url("/file"), through(settings));
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().describe();
  EXPECT_EQ(tunnelled->status(), 203);
  EXPECT_EQ(tunnelled->header("x-from"), "server");
  EXPECT_EQ(body_of(std::move(tunnelled)), "secure");
  EXPECT_EQ(body_of(get(plain.url("/file"), through(settings))), "plain");

  const std::string port = std::to_string(plain.port());
  EXPECT_THAT(proxy.requests(),
              ElementsAre("CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1",
                          "GET http://127.0.0.1:" + port + "/file HTTP/1.1"));
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_THAT(plain.requests()[0].header("Via").value_or(""), HasSubstr("tinyproxy"));
}

TEST(ProxySettings, TunnelledTlsIsVerifiedAsADirectConnectionIs) {
  Tinyproxy proxy;
  TestServer untrusted([](const RecordedRequest&) { return Reply::answer(200, "never"); },
                       test_support::test_pki_tls("untrusted"));
  const HttpResult<Response> direct = get(untrusted.url("/"), through({}));
  const HttpResult<Response> tunnelled =
      get(untrusted.url("/"), through({.https = on("127.0.0.1", proxy.port())}));
  ASSERT_FALSE(direct.has_value());
  ASSERT_FALSE(tunnelled.has_value());
  EXPECT_EQ(tunnelled.error().describe(), direct.error().describe());
  EXPECT_THAT(direct.error().describe(), HasSubstr("certificate"));
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST(ProxySettings, ExceptionsAndSimpleHostNamesGoStraightToTheServer) {
  // A proxy that cannot be reached: a request that arrives did not take it.
  const test_support::RefusingPort refusing;
  const auto nowhere = on("127.0.0.1", refusing.port());
  struct Case {
    std::string name;
    ProxySettings settings;
    bool direct;
  };
  const Case cases[] = {
      {"proxied", {.https = nowhere}, false},
      {"localhost is a simple host name",
       {.https = nowhere, .exclude_simple_hostnames = true},
       true},
      {"localhost is an exception",
       {.https = nowhere, .exceptions = {"example.com", "localhost"}},
       true},
  };
  TestServer server([](const RecordedRequest&) { return Reply::answer(200, "direct"); },
                    test_support::test_pki_tls("localhost"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult<Response> response = get(server.url("/"), through(c.settings));
    EXPECT_EQ(response.has_value(), c.direct);
    if (!c.direct) {
      EXPECT_THAT(response.error().describe(), HasSubstr("127.0.0.1"));
    }
  }
}

}  // namespace
