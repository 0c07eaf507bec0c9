// The real client_bootstrap through a real proxy (tinyproxy on loopback), configured the way
// Linux programs are: by the proxy environment variables that libcurl reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/loopback.h"
#include "support/process.h"
#include "support/sample_launchers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tinyproxy.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using test_support::downloading;
using test_support::new_launcher;
using test_support::old_launcher;
using test_support::ProcessResult;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;
using test_support::Tinyproxy;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

const std::string primary_tunnel = "CONNECT localhost:28443 HTTP/1.1";

std::string no_update() {
  return R"({"url":"","len":0})";
}

// An update server that offers new_launcher from its own URL and hands it out.
test_support::Handler offering(std::string url) {
  return [url](const RecordedRequest& request) {
    if (request.target == "/launcher")
      return Reply::answer(200, new_launcher);
    return Reply::answer(
        200, R"({"url":")" + url + R"(","len":)" + std::to_string(new_launcher.size()) + "}");
  };
}

// A player's home with an installed launcher; each run gets exactly the proxy variables given.
class ProxyE2e : public testing::Test {
 protected:
  ProxyE2e() {
    std::filesystem::create_directory(home_ / ".velmorance");
    test_support::write_file(launcher(), old_launcher, 0755);
  }

  std::string launcher() const { return home_ / ".velmorance/launcher"; }
  std::string unreachable_proxy() const { return unreachable_.url(""); }

  // No display: a message box goes to standard error.
  ProcessResult run_bootstrap(const std::map<std::string, std::string>& proxy_variables) const {
    test_support::ProcessOptions options;
    options.clear_env = true;
    options.env = test_support::sanitizer_settings();
    options.env.insert({{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}});
    for (const auto& [name, value] : proxy_variables)
      options.env[name] = value;
    options.timeout = 120s;
    return test_support::run_process(CLIENT_BOOTSTRAP_PATH, options);
  }

  void expect_updated(const ProcessResult& run) const {
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, downloading + "new launcher ran\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test_support::read_file(launcher()), new_launcher);
  }

  test_support::TempDir home_;
  // Where no proxy listens, nor anything else during the test.
  const test_support::RefusingPort unreachable_;
};

TEST_F(ProxyE2e, HttpsCheckAndDownloadGoThroughTheProxysTunnel) {
  Tinyproxy proxy;
  auto primary = test_support::serve_primary(offering("https://localhost:28443/launcher"));
  for (const std::string variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    test_support::write_file(launcher(), old_launcher, 0755);
    expect_updated(run_bootstrap({{variable, proxy.url()}}));
  }
  EXPECT_THAT(proxy.requests(), testing::Each(primary_tunnel));
  EXPECT_EQ(proxy.requests().size(), 6u);
  // Inside the tunnel the requests are the ones sent without a proxy.
  for (const RecordedRequest& request : primary->requests())
    EXPECT_THAT(request.raw, StartsWith(request.method + " " + request.target +
                                        " HTTP/1.1\r\nhost: localhost:28443\r\n"));
}

TEST_F(ProxyE2e, UntrustedPrimaryBehindTheTunnelFallsBack) {
  Tinyproxy proxy;
  auto primary =
      test_support::serve_primary(offering("https://localhost:28443/launcher"), "untrusted");
  auto fallback = test_support::serve_fallback(
      [](const RecordedRequest&) { return Reply::answer(200, no_update()); });
  const ProcessResult run = run_bootstrap({{"https_proxy", proxy.url()}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "old launcher ran\n");
  EXPECT_THAT(proxy.requests(), ElementsAre(primary_tunnel));
  EXPECT_TRUE(primary->requests().empty());
  EXPECT_EQ(fallback->requests().size(), 1u);
}

TEST_F(ProxyE2e, FallbackAndItsDownloadGoThroughTheProxy) {
  Tinyproxy proxy;
  auto fallback = test_support::serve_fallback(offering("http://127.0.0.1:28080/launcher"));
  // The primary's proxy cannot be reached: a failed endpoint like any other.
  expect_updated(
      run_bootstrap({{"http_proxy", proxy.url()}, {"https_proxy", unreachable_proxy()}}));
  EXPECT_THAT(proxy.requests(),
              ElementsAre("POST http://127.0.0.1:28080//update-check.php HTTP/1.1",
                          "GET http://127.0.0.1:28080/launcher HTTP/1.1"));
  ASSERT_EQ(fallback->requests().size(), 2u);
  EXPECT_EQ(fallback->requests()[0].target, "//update-check.php");
  for (const RecordedRequest& request : fallback->requests()) {
    EXPECT_EQ(request.header("Host"), "127.0.0.1:28080");  // the proxy's own spelling
    EXPECT_THAT(request.header("Via").value_or(""), HasSubstr("tinyproxy"));
  }
}

TEST_F(ProxyE2e, NoProxyBypassesTheProxy) {
  auto primary = test_support::serve_primary(offering("https://localhost:28443/launcher"));
  for (const std::string variable : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(variable);
    test_support::write_file(launcher(), old_launcher, 0755);
    const std::string nowhere = unreachable_proxy();
    expect_updated(run_bootstrap({{"https_proxy", nowhere},
                                  {"http_proxy", nowhere},
                                  {variable, "example.com,localhost,127.0.0.1"}}));
  }
  EXPECT_EQ(primary->requests().size(), 4u);
}

TEST_F(ProxyE2e, RefusingOrUnreachableProxyShowsTheBoxesOfAFailedCheck) {
  Tinyproxy refusing({.refuse_all = true});
  auto primary = test_support::serve_primary(offering("https://localhost:28443/launcher"));
  auto fallback = test_support::serve_fallback(offering("http://127.0.0.1:28080/launcher"));

  // The refusal page of the fallback's proxy is no valid answer.
  ProcessResult run = run_bootstrap({{"ALL_PROXY", refusing.url()}});
  EXPECT_EQ(run.exit_status, 255);
  // Whether the refusal arrives before the request is out or only after, a box of today's.
  EXPECT_THAT(run.err, MatchesRegex("(Ошибка запуска: Не удалось связаться с сайтом для получения "
                                    "обновлений: |Ошибка: Запуск лаунчера невозможен из-за ошибки "
                                    "при проверке на наличие обновлений:\n)Error\\(.*"));
  EXPECT_THAT(
      refusing.requests(),
      ElementsAre(primary_tunnel, "POST http://127.0.0.1:28080//update-check.php HTTP/1.1"));

  run = run_bootstrap({{"ALL_PROXY", unreachable_proxy()}});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_THAT(run.err, StartsWith("Ошибка: Запуск лаунчера невозможен из-за ошибки при проверке "
                                  "на наличие обновлений:\nError("));

  EXPECT_EQ(run.out, "");
  EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
  EXPECT_TRUE(primary->requests().empty());
  EXPECT_TRUE(fallback->requests().empty());
}

TEST_F(ProxyE2e, ProxyCredentialsGoToTheProxyOnlyAndAreNeverShown) {
  Tinyproxy proxy({.user = "player", .password = "s3cret"});
  auto primary = test_support::serve_primary(offering("https://localhost:28443/launcher"));
  auto fallback = test_support::serve_fallback(offering("http://127.0.0.1:28080/launcher"));
  const std::string with_credentials =
      "http://player:s3cret@127.0.0.1:" + std::to_string(proxy.port());

  expect_updated(run_bootstrap({{"https_proxy", with_credentials}}));
  EXPECT_THAT(proxy.requests(), ElementsAre(primary_tunnel, primary_tunnel));

  test_support::write_file(launcher(), old_launcher, 0755);
  expect_updated(run_bootstrap(
      {{"http_proxy", with_credentials}, {"https_proxy", "http://player:s3cret@127.0.0.1:1"}}));
  for (const auto& server : {primary.get(), fallback.get()}) {
    for (const RecordedRequest& request : server->requests()) {
      EXPECT_THAT(request.raw, Not(HasSubstr("s3cret")));
      EXPECT_THAT(request.raw, Not(HasSubstr("cGxheWVyOnMzY3JldA")));  // base64 of player:s3cret
      EXPECT_FALSE(request.header("Proxy-Authorization").has_value());
    }
  }

  // curl quotes a proxy string it cannot use whole; the box shows it without the credentials.
  test_support::write_file(launcher(), old_launcher, 0755);
  const ProcessResult run = run_bootstrap({{"ALL_PROXY", "ftp://player:s3cret@127.0.0.1:1"}});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_THAT(run.err, HasSubstr("Error(Unsupported proxy scheme for 'ftp://127.0.0.1:1', "
                                 "\"http://127.0.0.1:28080//update-check.php\")"));
  EXPECT_THAT(run.err, Not(HasSubstr("s3cret")));
  EXPECT_THAT(run.err, Not(HasSubstr("player")));
}

// A password may hold the characters that end a URL's host part; whatever curl makes of such a
// proxy string, no piece of the user name or the password reaches the box.
TEST_F(ProxyE2e, PasswordsWithUrlDelimitersAreNotShownEither) {
  for (const char* password : {"Qx7/Zk9", "Qx7#Zk9", "Qx7@Zk9", "Qx7?Zk9", "Qx7/#?@Zk9"}) {
    for (const char* scheme : {"http", "socks5h"}) {
      const std::string proxy = std::string(scheme) + "://alice:" + password + "@127.0.0.1:1";
      SCOPED_TRACE(proxy);
      const ProcessResult run = run_bootstrap({{"ALL_PROXY", proxy}});
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_THAT(run.err, HasSubstr("Error("));
      for (const char* piece : {"alice", "Qx7", "Zk9"})
        EXPECT_THAT(run.err, Not(HasSubstr(piece)));
      EXPECT_EQ(test_support::read_file(launcher()), old_launcher);
    }
  }
}

}  // namespace
