#include "shared/http/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using shared::http::Client;
using shared::http::ClientSettings;
using shared::http::HttpResult;
using shared::http::Method;
using shared::http::PreparedRequest;
using shared::http::Request;
using shared::http::Response;
using test_support::Headers;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;
using testing::HasSubstr;
using testing::MatchesRegex;

// Limits far beyond what a loopback exchange needs, even on a busy machine, for the tests that
// do not look at them; the tests of the request limit shorten it.
constexpr auto connect_limit = 10s;
constexpr auto request_limit = 10s;
constexpr auto short_limit = 500ms;
constexpr std::size_t any_size = 64 << 20;
const std::string timed_out = R"(Io(Custom { kind: TimedOut, error: "timed out" }))";

ClientSettings settings(std::chrono::milliseconds request_timeout = request_limit) {
  return {connect_limit, request_timeout, test_support::test_pki_file("ca.pem")};
}

HttpResult<Response> send(Request request, ClientSettings client_settings = settings()) {
  HttpResult<Client> client = Client::create(std::move(client_settings));
  EXPECT_TRUE(client.has_value());
  return std::move(*client).send(std::move(request));
}

Request get(std::string url) {
  return Request{Method::Get, std::move(url), {{"User-Agent", "test agent"}}, ""};
}

std::string body_of(HttpResult<Response> response) {
  EXPECT_TRUE(response.has_value()) << response.error().describe();
  HttpResult<std::string> body = response->read_to_end(any_size);
  EXPECT_TRUE(body.has_value()) << body.error().describe();
  return body.value_or("");
}

// The body to its end, read a buffer at a time as the download reads it; a failed read fails
// the test and ends the body there.
std::string read_in_pieces(Response& response) {
  std::string body;
  std::array<std::byte, 8192> buffer;
  for (;;) {
    HttpResult<std::size_t> count = response.read(buffer);
    if (!count) {
      ADD_FAILURE() << count.error().describe();
      return body;
    }
    if (*count == 0)
      return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
}

std::string error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string("no error") : result.error().describe();
}

Reply answer(std::string body) {
  return Reply::answer(200, std::move(body));
}

TEST(HttpClient, PostGoesOutWithLowercaseHeadersAndNothingElse) {
  TestServer server([](const RecordedRequest&) { return answer("{}"); });
  const std::string body(2000, 'x');  // large enough that curl would ask for 100-continue
  EXPECT_EQ(body_of(send({Method::Post,
                          server.url("//update-check.php"),
                          {{"content-type", "application/json"}, {"user-agent", "agent/1"}},
                          body})),
            "{}");

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "POST //update-check.php HTTP/1.1\r\n"
            "host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "content-type: application/json\r\n"
                "user-agent: agent/1\r\n"
                "accept: */*\r\n"
                "accept-encoding: gzip\r\n"
                "content-length: 2000\r\n"
                "\r\n" +
                body);
}

TEST(HttpClient, GetCarriesTheSameHeadersWithoutABody) {
  TestServer server([](const RecordedRequest&) { return answer("file"); });
  EXPECT_EQ(body_of(send(get(server.url("/launcher")))), "file");

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "GET /launcher HTTP/1.1\r\n"
            "host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "user-agent: test agent\r\n"
                "accept: */*\r\n"
                "accept-encoding: gzip\r\n"
                "\r\n");
}

TEST(HttpClient, ResponseHeadIsGivenWithLowercaseNames) {
  TestServer server([](const RecordedRequest&) {
    return Reply::answer(404, "<html>", {{"X-Thing", "  spaced value \t"}});
  });
  HttpResult<Response> response = send(get(server.url("/")));
  ASSERT_TRUE(response.has_value()) << response.error().describe();
  EXPECT_EQ(response->status(), 404);
  EXPECT_EQ(response->url(), server.url("/"));
  EXPECT_EQ(response->header("x-thing"), "spaced value");
  EXPECT_EQ(response->header("X-Thing"), std::nullopt);
  EXPECT_EQ(body_of(std::move(response)), "<html>");
}

TEST(HttpClient, OnlyExactlyGzipIsDecoded) {
  const std::string text = "launcher bytes, " + std::string(100000, 'z');
  const std::string packed = test_support::gzip(text);
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  const Case cases[] = {
      {"content-encoding gzip", Reply::answer(200, packed, {{"content-encoding", "gzip"}}), text},
      {"transfer-encoding gzip until the connection closes",
       Reply().send(test_support::response_head(200, {{"transfer-encoding", "gzip"}}) + packed),
       text},
      {"content-encoding GZIP", Reply::answer(200, packed, {{"content-encoding", "GZIP"}}), packed},
      {"content-encoding x-gzip", Reply::answer(200, packed, {{"content-encoding", "x-gzip"}}),
       packed},
      {"content-encoding gzip, identity",
       Reply::answer(200, packed, {{"content-encoding", "gzip, identity"}}), packed},
      {"empty body announced as gzip", Reply::answer(200, "", {{"content-encoding", "gzip"}}), ""},
      {"no coding", Reply::answer(200, packed), packed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&) { return c.reply; });
    EXPECT_EQ(body_of(send(get(server.url("/")))), c.expected);
  }
}

TEST(HttpClient, BrokenGzipFailsTheBody) {
  const std::string packed = test_support::gzip(std::string(5000, 'a'));
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"not gzip at all", "<html>not packed</html>",
       R"(Error(Io(Custom { kind: InvalidData, error: "incorrect header check" })))"},
      {"cut short", packed.substr(0, packed.size() / 2),
       R"(Error(Io(Custom { kind: UnexpectedEof, error: "gzip stream ended early" })))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const RecordedRequest&) {
      return Reply::answer(200, c.body, {{"content-encoding", "gzip"}});
    });
    HttpResult<Response> response = send(get(server.url("/")));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(error_of(response->read_to_end(any_size)), c.expected);
  }
}

TEST(HttpClient, RedirectsAreFollowedAsNewRequests) {
  TestServer target(
      [](const RecordedRequest& request) { return answer(request.method + " " + request.body); });
  TestServer origin([&](const RecordedRequest& request) {
    const int status = std::stoi(request.target.substr(1));
    return Reply::redirect(status, target.url("/landed"), {{"set-cookie", "session=1; Path=/"}});
  });
  struct Case {
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST {\"a\":1}"}, {308, "POST {\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::size_t before = target.requests().size();
    HttpResult<Response> response =
        send({Method::Post,
              origin.url("/" + std::to_string(c.status)),
              {{"content-type", "application/json"}, {"user-agent", "agent"}},
              "{\"a\":1}"});
    ASSERT_TRUE(response.has_value()) << response.error().describe();
    EXPECT_EQ(response->url(), target.url("/landed"));
    EXPECT_EQ(body_of(std::move(response)), c.expected);

    ASSERT_EQ(target.requests().size(), before + 1);
    const RecordedRequest landed = target.requests().back();
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    const std::vector<std::string> get_headers{"host", "user-agent", "accept", "accept-encoding"};
    const std::vector<std::string> post_headers{"host",   "content-type",    "user-agent",
                                                "accept", "accept-encoding", "content-length"};
    EXPECT_EQ(landed.header_names(), c.expected.starts_with("GET") ? get_headers : post_headers);
    EXPECT_EQ(landed.header("host"), host);
    EXPECT_EQ(landed.header("cookie"), std::nullopt);
  }
}

TEST(HttpClient, RelativeRedirectsResolveAgainstTheAnsweringUrl) {
  TestServer server([](const RecordedRequest& request) {
    if (request.target == "/a/b")
      return Reply::redirect(302, "c?x=1");
    if (request.target == "/a/c?x=1")
      return Reply::redirect(302, "/final");
    return answer(request.target);
  });
  EXPECT_EQ(body_of(send(get(server.url("/a/b")))), "/final");
}

TEST(HttpClient, TenRedirectsAreFollowedButNotEleven) {
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    TestServer server([&](const RecordedRequest& request) {
      const int hop = std::stoi(request.target.substr(1));
      return hop < hops ? Reply::redirect(302, "/" + std::to_string(hop + 1)) : answer("end");
    });
    HttpResult<Response> response = send(get(server.url("/0")));
    if (hops == 10) {
      EXPECT_EQ(body_of(std::move(response)), "end");
    } else {
      EXPECT_EQ(error_of(response),
                "Error(Number of redirects hit maximum amount, \"" + server.url("/10") + "\")");
    }
  }
}

TEST(HttpClient, RedirectLoopEndsAtTheLimit) {
  TestServer server([](const RecordedRequest&) { return Reply::redirect(302, "/loop"); });
  EXPECT_THAT(error_of(send(get(server.url("/loop")))),
              HasSubstr("Number of redirects hit maximum amount"));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  for (const std::string location : {"ftp://127.0.0.1/launcher", "file:///etc/passwd"}) {
    SCOPED_TRACE(location);
    TestServer server([&](const RecordedRequest&) { return Reply::redirect(302, location); });
    EXPECT_EQ(error_of(send(get(server.url("/")))),
              "Error(Unsupported protocol, \"" + location + "\")");
  }
}

TEST(HttpClient, UnusableUrlsFailWithoutTraffic) {
  TestServer server([](const RecordedRequest&) { return answer("x"); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string bad = "URL using bad/illegal format or missing URL";
  const std::string unsupported = "Unsupported protocol";
  const Case cases[] = {
      {"launcher", bad},
      {"", bad},
      {"127.0.0.1:" + port + "/x", bad},
      {"//127.0.0.1:" + port + "/x", bad},
      {"http://", bad},
      {"http://127.0.0.1:" + port + "/a\r\nx-injected: 1", bad},
      // A host that is not UTF-8 has no punycode form; libcurl hands back a text with the
      // failure all the same, which must not be lost (the sanitizer's leak check sees it).
      {"http://\xff\xfe/x", bad},
      {"file:///etc/passwd", unsupported},
      {"ftp://127.0.0.1:" + port + "/", unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(error_of(send(get(c.url))), "Error(" + c.expected + ", \"" + c.url + "\")");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CredentialsInAUrlStayOutOfTheRequest) {
  TestServer server([](const RecordedRequest&) { return answer("x"); });
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/f";
  EXPECT_EQ(body_of(send(get(url))), "x");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(server.requests()[0].header_names(),
            (std::vector<std::string>{"host", "user-agent", "accept", "accept-encoding"}));
}

TEST(HttpClient, HeadThatDoesNotComeTimesOutNamingTheUrl) {
  TestServer server([](const RecordedRequest&) { return Reply::stall(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(send(get(server.url("/slow")), settings(short_limit))),
            "Error(" + timed_out + ", \"" + server.url("/slow") + "\")");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, short_limit);
  // It ended; how soon after the limit depends on the machine's load.
  EXPECT_LT(waited, 10 * short_limit);
}

TEST(HttpClient, BodyWaitsTimeOutWithoutTheUrl) {
  // Each piece comes well within one wait, the whole body does not.
  const auto limit = 1500ms;
  const auto trickle = [](const RecordedRequest&) {
    Reply reply;
    reply.send(test_support::response_head(200, {{"content-length", "4"}}));
    for (const char* piece : {"a", "b", "c", "d"})
      reply.pause(500ms).send(piece);
    return reply;
  };
  TestServer server(trickle);
  {
    HttpResult<Response> response = send(get(server.url("/")), settings(limit));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(read_in_pieces(*response), "abcd");
  }
  {
    HttpResult<Response> response = send(get(server.url("/")), settings(limit));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(error_of(response->read_to_end(any_size)), "Error(" + timed_out + ")");
  }
  {
    TestServer stalled([](const RecordedRequest&) {
      return Reply()
          .send(test_support::response_head(200, {{"content-length", "9"}}) + "part")
          .pause(1h);
    });
    HttpResult<Response> response = send(get(stalled.url("/")), settings(limit));
    ASSERT_TRUE(response.has_value());
    std::array<std::byte, 8192> buffer;
    EXPECT_EQ(response->read(buffer).value_or(0), 4u);
    EXPECT_EQ(error_of(response->read(buffer)), "Error(" + timed_out + ")");
  }
}

TEST(HttpClient, EndlessBodyEndsAtTheDeadlineOrTheLimit) {
  TestServer server([](const RecordedRequest&) {
    return Reply().send(test_support::response_head(200, {})).send_file("/dev/zero");
  });
  {
    HttpResult<Response> response = send(get(server.url("/")), settings(1s));
    ASSERT_TRUE(response.has_value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(response->read_to_end(std::size_t{1} << 40)), "Error(" + timed_out + ")");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  HttpResult<Response> response = send(get(server.url("/")), settings(5s));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(error_of(response->read_to_end(1 << 20)),
            R"(Error(Io(Custom { kind: InvalidData, error: "body longer than 1048576 bytes" })))");
}

TEST(HttpClient, TransportFailuresCarryCurlsDiagnosticAndTheUrl) {
  const test_support::RefusingPort refusing;
  const std::string refused_url = refusing.url("/x");
  EXPECT_THAT(error_of(send(get(refused_url))),
              MatchesRegex("Error\\(Failed to connect to 127.0.0.1 port [0-9]+ after [0-9]+ ms: "
                           "Couldn't connect to server, \"" +
                           refused_url + "\"\\)"));

  TestServer dropping([](const RecordedRequest&) { return Reply::drop(); });
  EXPECT_EQ(error_of(send(get(dropping.url("/x")))),
            "Error(Empty reply from server, \"" + dropping.url("/x") + "\")");

  TestServer cut([](const RecordedRequest&) {
    return Reply().send(test_support::response_head(200, {{"content-length", "100"}}) + "only");
  });
  HttpResult<Response> response = send(get(cut.url("/x")));
  ASSERT_TRUE(response.has_value());
  std::array<std::byte, 8192> buffer;
  EXPECT_EQ(response->read(buffer).value_or(0), 4u);
  EXPECT_THAT(error_of(response->read(buffer)),
              MatchesRegex("Error\\(transfer closed with 96 bytes remaining to read, \"" +
                           cut.url("/x") + "\"\\)"));
}

TEST(HttpClient, TlsIsVerifiedAgainstTheGivenCaFileOnly) {
  struct Case {
    const char* certificate;
    std::string ca_file;
    std::string expected_error;  // empty: the request goes through
  };
  // The texts are curl's over OpenSSL; other TLS libraries word them their own way.
  const bool tls_is_openssl =
      std::string_view(curl_version_info(CURLVERSION_NOW)->ssl_version).starts_with("OpenSSL");
  const Case cases[] = {
      {"localhost", test_support::test_pki_file("ca.pem"), ""},
      {"localhost", "", "SSL certificate problem: unable to get local issuer certificate"},
      {"untrusted", test_support::test_pki_file("ca.pem"),
       "SSL certificate problem: self-signed certificate"},
      {"other-host", test_support::test_pki_file("ca.pem"),
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate + std::string(" / ") + c.ca_file);
    TestServer server([](const RecordedRequest&) { return answer("secure"); },
                      test_support::test_pki_tls(c.certificate));
    HttpResult<Response> response =
        send(get(server.url("/")), {connect_limit, request_limit, c.ca_file});
    if (c.expected_error.empty()) {
      EXPECT_EQ(body_of(std::move(response)), "secure");
      EXPECT_EQ(server.requests()[0].header("host"), "localhost:" + std::to_string(server.port()));
    } else if (tls_is_openssl) {
      EXPECT_EQ(error_of(response), "Error(" + c.expected_error + ", \"" + server.url("/") + "\")");
    } else {
      EXPECT_THAT(error_of(response), testing::EndsWith(", \"" + server.url("/") + "\")"));
    }
  }
}

TEST(HttpClient, LargeBodyArrivesWholeThroughSmallReads) {
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7919) >> 8);
  TestServer server([&](const RecordedRequest&) { return answer(data); });
  HttpResult<Response> response = send(get(server.url("/")), settings(5s));
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(read_in_pieces(*response) == data);
}

// A bare loopback listener, so that a test sees a connection before any request is read
// from it, and exactly what arrives on it.
class BareListener {
 public:
  BareListener() : listener_(test_support::listen_on_loopback(0)) {}
  ~BareListener() { ::close(listener_.fd); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + std::string(path);
  }
  // The next connection, or -1 when none comes within the timeout.
  int accept(std::chrono::milliseconds timeout) const {
    pollfd waiting{listener_.fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1)
      return -1;
    return ::accept(listener_.fd, nullptr, nullptr);
  }

 private:
  test_support::Listener listener_;
};

// Whether bytes (or the end) arrive on the connection within the time.
bool readable_within(int connection, std::chrono::milliseconds time) {
  pollfd waiting{connection, POLLIN, 0};
  return ::poll(&waiting, 1, static_cast<int>(time.count())) == 1;
}

// Everything that arrives on the connection until the head and content-length bytes are in;
// at the connection's end, what came.
std::string read_request(int connection) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = received.find("content-length: ");
      const std::size_t length =
          length_at < head_end ? std::stoul(received.substr(length_at + 16)) : 0;
      if (received.size() >= head_end + 4 + length)
        return received;
    }
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count <= 0)
      return received;
    received.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string post_bytes(const BareListener& listener, const std::string& body) {
  return "POST /check HTTP/1.1\r\nhost: " + listener.url("").substr(7) +
         "\r\ncontent-type: application/json\r\naccept: */*\r\naccept-encoding: gzip\r\n"
         "content-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The connection is made while the body is still unknown, and nothing goes out on it before
// the body is given; a body of another length than the prepared one goes out on a new
// connection with its own head.
TEST(HttpClient, PreparedRequestWaitsOnItsConnectionForItsBody) {
  struct Case {
    const char* name;
    std::string prepared_body;
    std::string final_body;
  };
  const Case cases[] = {
      {"same length", std::string(40, '0'), std::string(40, 'f')},
      {"other length", std::string(40, '0'), std::string(41, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BareListener listener;
    HttpResult<Client> client = Client::create(settings(5s));
    ASSERT_TRUE(client.has_value());
    HttpResult<PreparedRequest> prepared =
        std::move(*client).prepare({Method::Post,
                                    listener.url("/check"),
                                    {{"content-type", "application/json"}},
                                    c.prepared_body});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().describe();

    const int first = listener.accept(5s);
    ASSERT_GE(first, 0) << "no connection before the body was given";
    EXPECT_FALSE(readable_within(first, 200ms)) << "bytes went out before the body was given";

    std::future<HttpResult<Response>> sent =
        std::async(std::launch::async, [&] { return std::move(*prepared).send(c.final_body); });
    int answering = first;
    if (c.prepared_body.size() != c.final_body.size()) {
      EXPECT_EQ(read_request(first), "") << "the first connection carried bytes";
      answering = listener.accept(5s);
      ASSERT_GE(answering, 0);
    }
    EXPECT_EQ(read_request(answering), post_bytes(listener, c.final_body));
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";
    EXPECT_EQ(::write(answering, answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    EXPECT_EQ(body_of(sent.get()), "{}");
    if (answering != first)
      ::close(answering);
    ::close(first);
  }
}

// A connection that fails while the body is made fails the request as a plain one fails.
TEST(HttpClient, PreparedRequestFailsAsAPlainOne) {
  const test_support::RefusingPort refusing;
  const std::string refused_url = refusing.url("/x");
  HttpResult<Client> client = Client::create(settings());
  ASSERT_TRUE(client.has_value());
  HttpResult<PreparedRequest> prepared = std::move(*client).prepare(get(refused_url));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_THAT(error_of(std::move(*prepared).send("")),
              MatchesRegex("Error\\(Failed to connect to 127.0.0.1 port [0-9]+ after [0-9]+ ms: "
                           "Couldn't connect to server, \"" +
                           refused_url + "\"\\)"));
}

}  // namespace
