// The reference update server as a vendor runs it: the real binary on loopback ports, asked
// over HTTPS (checked against its certificate authority) and over plain HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/fatal.h"
#include "base/sha1.h"
#include "base/system.h"
#include "platform/file_times.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

using test_support::TempDir;
using test_support::UpdateServerProcess;
using ::testing::HasSubstr;

// What raw_http could make out of an answer. A status of 0 means that no complete head arrived.
// The head keeps the line end of its last header, which header_value needs to find that header.
struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

/// A connected loopback socket; reads on it give up after a minute rather than hang the test.
int connect_to(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = test_support::loopback_address(static_cast<std::uint16_t>(port));
  // Callers get -1 when the connection fails and have to check for it; the socket is already
  // closed then.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  // After 60 seconds without data recv returns -1, which read_to_end turns into an empty text, so
  // a silent server shows up as a failed comparison.
  const timeval limit{60, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

/// The socket, bound to local and connected to address, or -1; reads on it give up after a
/// minute.
template <class Address>
int bound_and_connected(int socket, const Address& local, const Address& address) {
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  const timeval limit{60, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return socket;
}

/// Connected from the given loopback address: every address of 127.0.0.0/8 is this machine's,
/// so many clients can be stood in for, each with its own address.
int connect_from(const char* source, int port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  return bound_and_connected(::socket(AF_INET, SOCK_STREAM, 0), local,
                             test_support::loopback_address(static_cast<std::uint16_t>(port)));
}

/// Whether the server has closed the connection or sent on it, without waiting.
bool has_news(int socket) {
  // A closed connection counts as readable, just like one with data waiting, so callers that need
  // to tell them apart go on to recv, which returns 0 for a close. The timeout of 0 makes poll
  // return at once.
  pollfd readable{socket, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

/// The status lines of the answers in what a connection received, in order.
std::vector<std::string> status_lines(const std::string& received) {
  std::vector<std::string> lines;
  // Matches stop before the line end, giving for example "HTTP/1.1 200 OK". The search also covers
  // bodies, so an answer that directly follows a body without a final newline is still found, and
  // so would be an answer to a request the server should not have seen.
  const std::regex status_line("HTTP/1\\.1 \\d{3} [^\r]*");
  for (std::sregex_iterator it(received.begin(), received.end(), status_line), end; it != end;
       ++it) {
    lines.push_back(it->str());
  }
  return lines;
}

/// Everything the server sends until it closes the connection ("" when it never does).
std::string read_to_end(int socket) {
  std::string received;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0)
    received.append(buffer, static_cast<std::size_t>(n));
  // Only an orderly close yields the bytes. After a timeout or a reset recv returns -1 and what
  // had arrived is dropped, so a test that expects an answer also checks that the server ended the
  // connection properly.
  return n == 0 ? received : "";
}

/// Sends the bytes on a new connection and reads until the server closes it.
std::string send_and_read(int port, const std::string& bytes) {
  // A failed connection gives the same empty text as a server that never closes. The request
  // should make the server close, with "Connection: close" or by being refused; otherwise the read
  // lasts until the socket's time limit.
  const int socket = connect_to(port);
  if (socket < 0)
    return "";
  (void)::send(socket, bytes.data(), bytes.size(), 0);
  std::string received = read_to_end(socket);
  ::close(socket);
  return received;
}

/// Sends the request on the connection and reads one answer, or what comes until the server
/// closes it.
RawResponse answer_on(int socket, const std::string& request) {
  (void)::send(socket, request.data(), request.size(), 0);
  // Until the body's length is in: a server that could not parse the request may keep the
  // connection open.
  std::string received;
  const std::regex length_line("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
  char buffer[65536];
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
    const auto end_of_head = received.find("\r\n\r\n");
    std::smatch length;
    if (end_of_head != std::string::npos &&
        std::regex_search(received.cbegin(), received.cbegin() + end_of_head + 2, length,
                          length_line) &&
        received.size() >= end_of_head + 4 + std::stoul(length[1].str())) {
      break;
    }
  }
  RawResponse response;
  const auto end_of_head = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || end_of_head == std::string::npos)
    return response;
  response.status = std::stoi(received.substr(9, 3));
  response.head = received.substr(0, end_of_head + 2);
  response.body = received.substr(end_of_head + 4);
  return response;
}

// Sends the request bytes exactly as given (no client tidies the target) and reads the
// answer.
RawResponse raw_http(int port, const std::string& request) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return {};
  }
  RawResponse response = answer_on(socket, request);
  ::close(socket);
  return response;
}

// Each line in headers has to bring its own line end. "Connection: close" is what ends the read in
// raw_http for a HEAD, whose announced body never comes.
RawResponse raw_get(int port, const std::string& target, const std::string& method = "GET",
                    const std::string& headers = "") {
  return raw_http(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                            "Connection: close\r\n\r\n");
}

// The Host header carries the port because the server builds the URL in its answer from it, and
// the tests compare that URL whole. The body's length is computed here, so these requests are
// correctly framed even with a method that usually has no body.
RawResponse raw_post(int port, const std::string& target, const std::string& body,
                     const std::string& method = "POST") {
  return raw_http(port, method + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The name is put into the pattern as it is, so it must hold no characters special to a regular
// expression. A missing header gives an empty text, which is how the tables below say that a
// header must be absent.
std::string header_value(const RawResponse& response, const std::string& name) {
  const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch match;
  return std::regex_search(response.head, match, line) ? match[1].str() : "";
}

std::string random_bytes(std::size_t size, unsigned seed) {
  // The standard fixes the sequence of mt19937, so a seed gives the same bytes in each run, and a
  // different seed gives a new version of a file even at the same size.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(generator());
  return bytes;
}

/// The file's modification time as an HTTP date.
std::string http_date_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  const std::time_t seconds = platform::modification_time(status).seconds;
  std::tm parts{};
  // HTTP dates are in GMT, hence gmtime_r and not the local time. The text, such as "Thu, 01 Jan
  // 1970 00:00:00 GMT", has 29 characters and fits the buffer with its end mark.
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Sets the file's modification time to its whole second: a date names only a version written
// at the very second (a later one in it shares its Last-Modified), as a file copied in with its
// time, or made by a tool that keeps whole seconds, is.
void to_whole_second(const std::string& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  const timespec times[2] = {{platform::modification_time(status).seconds, 0},
                             {platform::modification_time(status).seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool is_http_date(const std::string& text) {
  static const std::regex date(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$)");
  return std::regex_match(text, date);
}

/// Answers with each Date field's value put aside, as two answers a second apart differ there.
std::string without_dates(const std::string& answers) {
  static const std::regex date_field("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(answers, date_field, "\r\nDate: -\r\n");
}

// Takes a path and hashes the file as it is at the moment of the call, so a test that changes the
// file has to call it again for the new hash.
std::string sha1_of(const std::string& path) {
  return shared::unwrap(shared::sha1(shared::unwrap(shared::sys::open_read(path))));
}

test_support::ProcessResult run_update_server(const std::vector<std::string>& args) {
  test_support::ProcessOptions options;
  options.args = args;
  // These runs are meant to end by themselves, with an error or the help text. The limit covers
  // the case where the server starts serving instead.
  options.timeout = std::chrono::seconds(10);
  return test_support::run_process(UPDATE_SERVER_PATH, options);
}

// A well-formed hash of 40 hexadecimal digits that belongs to no release here, so a file that
// reports it counts as outdated.
const std::string other_hash = "0123456789abcdef0123456789abcdef01234567";

// The JSON that describes an installed file, not a cryptographic signature. The length stays 42
// even with the hash of the 3145728 byte launcher, and the answer expected then is still "no
// update", so it is the hash that decides.
std::string signature(const std::string& hash) {
  return R"({"path":"/home/player/.velmorance/launcher","hash":")" + hash + R"(","len":42})";
}

// The launcher is inserted as raw JSON, so it has to be null or the result of signature(). The
// platform goes in without escaping as well, which lets a test send a name the server must refuse.
std::string check_body(const std::string& launcher, const std::string& os = "linux",
                       bool from_launcher = false, const std::string& bootstrap_hash = other_hash) {
  return R"({"bootstrap":{"path":"/home/player/bootstrap","hash":")" + bootstrap_hash +
         R"(","len":7},"launcher":)" + launcher + R"(,"os":")" + os +
         R"(","is_64_bit":true,"from_launcher":)" + (from_launcher ? "true" : "false") + "}";
}

class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that hangs up on a request must fail the send, not end the test.
    shared::sys::ignore_sigpipe();
    // Held by a pointer so that the folder is removed when the suite ends, not at the exit of the
    // program. The tests only read the certificates, which is what makes sharing them possible.
    pki_dir_ = new TempDir;
    pki_ = test_support::make_localhost_pki(pki_dir_->path());
  }
  static void TearDownTestSuite() { delete pki_dir_; }

  void SetUp() override {
    std::filesystem::create_directories(folder() + "/linux");
    // 3 << 20 is 3145728, the length that the expected answers spell out. A launcher of this size
    // also does not fit in one read or one small socket buffer.
    test_support::write_file(folder() + "/linux/launcher", random_bytes(3 << 20, 1), 0755);
    test_support::write_file(folder() + "/linux/bootstrap", random_bytes(1000, 2), 0755);
    test_support::write_file(root_ / "secret.txt", "not for download");
    // The target is relative to the folder of the link: two levels up from release/linux is root_,
    // where secret.txt lies outside the release folder. The second link stays inside, to show that
    // links as such are served.
    std::filesystem::create_symlink("../../secret.txt", folder() + "/linux/escape");
    std::filesystem::create_symlink("launcher", folder() + "/linux/inside");
    ::mkfifo((folder() + "/linux/fifo").c_str(), 0644);
    // Comes last so that the files are in place when the server starts and looks at them.
    start();
  }

  void start(std::vector<std::string> extra_args = {}, std::vector<std::string> run_under = {}) {
    server_.reset();
    server_ = std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = folder(),
                                     .cert_file = pki_.cert_file,
                                     .key_file = pki_.key_file,
                                     .extra_args = std::move(extra_args),
                                     .run_under = std::move(run_under)});
  }

  std::string folder() const { return root_ / "release"; }

  std::unique_ptr<httplib::SSLClient> https_client() const {
    // The name must be localhost, as the certificate is checked against it and against the
    // authority made for the suite. A server with any other certificate would fail the request,
    // not just a later comparison.
    auto client = std::make_unique<httplib::SSLClient>("localhost", server_->https_port());
    client->set_ca_cert_path(pki_.ca_file.c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }

  // The path and query of a URL that names this server.
  static std::string target_of(const std::string& url) {
    return url.substr(url.find('/', url.find("://") + 3));
  }

  static inline TempDir* pki_dir_ = nullptr;
  static inline test_support::LocalhostPki pki_;
  // Declared before server_ and so destroyed after it: the process ends while its folder still
  // exists.
  TempDir root_;
  std::unique_ptr<UpdateServerProcess> server_;
};

TEST_F(UpdateServerTest, AnswersWithTheReleaseUnlessTheInstalledFileIsIt) {
  const std::string launcher_sha1 = sha1_of(folder() + "/linux/launcher");
  const std::string bootstrap_sha1 = sha1_of(folder() + "/linux/bootstrap");
  // Only the part after scheme, host and port is fixed, since the ports differ from run to run;
  // the lambda below puts the matching base in front. no_update is a whole answer and takes no
  // base.
  const std::string launcher_release = R"(/releases/linux/launcher","len":3145728})";
  const std::string bootstrap_release = R"(/releases/linux/bootstrap","len":1000})";
  const std::string no_update = R"({"url":"","len":0})";
  // The fourth row reports a current launcher and still expects the bootstrap: with from_launcher
  // set, the question is about the bootstrap and the launcher's hash plays no part.
  const struct {
    const char* name;
    std::string body;
    std::string answer;  // after the scheme and host, or the whole answer
  } cases[] = {
      {"nothing installed", check_body("null"), launcher_release},
      {"older launcher", check_body(signature(other_hash)), launcher_release},
      {"current launcher", check_body(signature(launcher_sha1)), no_update},
      {"launcher asks, older bootstrap",
       check_body(signature(launcher_sha1), "linux", true, other_hash), bootstrap_release},
      {"launcher asks, current bootstrap", check_body("null", "linux", true, bootstrap_sha1),
       no_update},
      {"platform without a release", check_body("null", "macos"), no_update},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string https_base = "https://localhost:" + std::to_string(server_->https_port());
    const std::string http_base = "http://127.0.0.1:" + std::to_string(server_->http_port());
    const auto expected = [&](const std::string& base) {
      return row.answer == no_update ? no_update : R"({"url":")" + base + row.answer;
    };

    auto client = https_client();
    const auto over_https = client->Post("/update-check.php", row.body, "application/json");
    ASSERT_TRUE(over_https) << httplib::to_string(over_https.error());
    EXPECT_EQ(over_https->status, 200);
    EXPECT_EQ(over_https->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(over_https->body, expected(https_base));

    // The fallback's base URL ends in "/", so its check comes with a double slash.
    const auto over_http = raw_post(server_->http_port(), "//update-check.php", row.body);
    EXPECT_EQ(over_http.status, 200);
    EXPECT_EQ(over_http.body, expected(http_base));
  }
}

TEST_F(UpdateServerTest, TheAnsweredUrlDeliversTheReleaseFile) {
  const std::string release = test_support::read_file(folder() + "/linux/launcher");
  auto client = https_client();
  const auto answer = client->Post("/update-check.php", check_body("null"), "application/json");
  ASSERT_TRUE(answer);
  // The answer begins with {"url":" which is 8 characters, so the URL runs from index 8 to the
  // next quote. Fetching what was answered, and not a path written here, shows that the two halves
  // of the server agree.
  const std::string url = answer->body.substr(8, answer->body.find('"', 8) - 8);
  const auto over_https = client->Get(target_of(url));
  ASSERT_TRUE(over_https);
  EXPECT_EQ(over_https->status, 200);
  EXPECT_EQ(over_https->get_header_value("Content-Type"), "application/octet-stream");
  // Compared with EXPECT_TRUE so that a difference does not print two files of 3 MB.
  EXPECT_TRUE(over_https->body == release) << "the download differs from the release file";

  const auto over_http = raw_get(server_->http_port(), "/releases/linux/launcher");
  EXPECT_EQ(over_http.status, 200);
  EXPECT_TRUE(over_http.body == release) << "the download differs from the release file";

  // HEAD announces the length a GET would deliver but sends no body.
  const auto head = raw_get(server_->http_port(), "/releases/linux/launcher", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header_value(head, "Content-Length"), "3145728");
  EXPECT_EQ(head.body, "");
}

TEST_F(UpdateServerTest, ReleaseFilesCarryStrongValidatorsAndHonourRanges) {
  const std::string path = folder() + "/linux/launcher";
  to_whole_second(path);
  const std::string file = test_support::read_file(path);
  const std::string etag = "\"" + sha1_of(path) + "\"";
  const std::string last_modified = http_date_of(path);
  const std::string total = "/" + std::to_string(file.size());
  const std::string first_range = "Range: bytes=100-199\r\n";
  std::string whole_file_1300_times = "Range: bytes=0-";
  for (int i = 1; i < 1300; ++i)
    whole_file_1300_times += ",0-";
  const std::string nine_ranges = "Range: bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16\r\n";
  const struct {
    const char* name;
    std::string headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole file", "", 200, file, ""},
      {"one range", first_range, 206, file.substr(100, 100), "bytes 100-199" + total},
      {"the last bytes", "Range: bytes=-10\r\n", 206, file.substr(file.size() - 10),
       "bytes 3145718-3145727" + total},
      {"a range past the end", "Range: bytes=3145720-9999999\r\n", 206, file.substr(3145720),
       "bytes 3145720-3145727" + total},
      {"If-Range naming this version", first_range + "If-Range: " + etag + "\r\n", 206,
       file.substr(100, 100), "bytes 100-199" + total},
      {"If-Range with this version's date", first_range + "If-Range: " + last_modified + "\r\n",
       206, file.substr(100, 100), "bytes 100-199" + total},
      {"If-Range naming another version", first_range + "If-Range: \"" + other_hash + "\"\r\n", 200,
       file, ""},
      {"If-Range with the weak form of the tag", first_range + "If-Range: W/" + etag + "\r\n", 200,
       file, ""},
      {"If-Range with another date", first_range + "If-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
       200, file, ""},
      {"overlapping ranges, merged", "Range: bytes=0-99,50-149\r\n", 206, file.substr(0, 150),
       "bytes 0-149" + total},
      // Ranges that would make the answer larger than the file get the file once.
      {"the whole file 1300 times", whole_file_1300_times + "\r\n", 200, file, ""},
      {"more ranges than a client needs", nine_ranges, 200, file, ""},
      {"a range wholly beyond the end", "Range: bytes=3145728-\r\n", 416,
       "range not satisfiable: the file has 3145728 bytes\n", "bytes *" + total},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto answer =
        raw_get(server_->http_port(), "/releases/linux/launcher", "GET", row.headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(header_value(answer, "ETag"), etag);
    EXPECT_EQ(header_value(answer, "Last-Modified"), last_modified);
    EXPECT_EQ(header_value(answer, "Content-Range"), row.content_range);
    EXPECT_EQ(header_value(answer, "Content-Length"), std::to_string(row.body.size()));
    EXPECT_TRUE(answer.body == row.body) << "the body differs; " << answer.body.size() << " bytes";
  }
  const auto head = raw_get(server_->http_port(), "/releases/linux/launcher", "HEAD");
  EXPECT_EQ(header_value(head, "ETag"), etag);
  EXPECT_EQ(header_value(head, "Accept-Ranges"), "bytes");
}

// HTTP's order: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, then
// If-Range over Range. A 304 has the validators and the cache lifetime, and no body.
TEST_F(UpdateServerTest, ConditionalRequestsAreAnsweredInHttpsOrder) {
  const std::string path = folder() + "/linux/launcher";
  to_whole_second(path);
  const std::string file = test_support::read_file(path);
  const std::string etag = "\"" + sha1_of(path) + "\"";
  const std::string other = "\"" + other_hash + "\"";
  const std::string last_modified = http_date_of(path);
  const std::string long_ago = "Thu, 01 Jan 1970 00:00:00 GMT";
  const std::string range = "Range: bytes=100-199\r\n";
  const struct {
    const char* name;
    std::string method;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"If-None-Match: its tag", "GET", "If-None-Match: " + etag + "\r\n", 304, ""},
      {"If-None-Match: its tag, on HEAD", "HEAD", "If-None-Match: " + etag + "\r\n", 304, ""},
      {"If-None-Match: in a list over two lines", "GET",
       "If-None-Match: " + other + "\r\nIf-None-Match: W/" + etag + "\r\n", 304, ""},
      {"If-None-Match: *", "GET", "If-None-Match: *\r\n", 304, ""},
      {"If-None-Match: another tag", "GET", "If-None-Match: " + other + "\r\n", 200, file},
      {"If-Modified-Since: its date", "GET", "If-Modified-Since: " + last_modified + "\r\n", 304,
       ""},
      {"If-Modified-Since: long ago", "GET", "If-Modified-Since: " + long_ago + "\r\n", 200, file},
      {"If-Modified-Since twice: no date", "GET",
       "If-Modified-Since: " + last_modified + "\r\nIf-Modified-Since: " + last_modified + "\r\n",
       200, file},
      {"If-None-Match another tag overrides If-Modified-Since", "GET",
       "If-None-Match: " + other + "\r\nIf-Modified-Since: " + last_modified + "\r\n", 200, file},
      {"304 before Range", "GET", range + "If-None-Match: " + etag + "\r\n", 304, ""},
      {"no match, then the Range", "GET", range + "If-None-Match: " + other + "\r\n", 206,
       file.substr(100, 100)},
      {"no match, If-Range of another version: whole", "GET",
       range + "If-None-Match: " + other + "\r\nIf-Range: " + other + "\r\n", 200, file},
      {"modified since, If-Range of this version: the Range", "GET",
       range + "If-Modified-Since: " + long_ago + "\r\nIf-Range: " + etag + "\r\n", 206,
       file.substr(100, 100)},
      {"If-Match of another version", "GET", range + "If-Match: " + other + "\r\n", 412,
       "precondition failed: the file's tag is " + etag + "\n"},
      {"If-Match of this version, then If-None-Match", "GET",
       "If-Match: " + etag + "\r\nIf-None-Match: " + etag + "\r\n", 304, ""},
      {"If-Unmodified-Since long ago", "GET", "If-Unmodified-Since: " + long_ago + "\r\n", 412,
       "precondition failed: the file's tag is " + etag + "\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto answer =
        raw_get(server_->http_port(), "/releases/linux/launcher", row.method, row.headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(header_value(answer, "ETag"), etag);
    EXPECT_EQ(header_value(answer, "Last-Modified"), last_modified);
    EXPECT_FALSE(header_value(answer, "Date").empty());
    EXPECT_EQ(header_value(answer, "Cache-Control"), row.status == 412 ? "no-store" : "no-cache");
    EXPECT_TRUE(answer.body == (row.method == "HEAD" ? "" : row.body))
        << "the body differs; " << answer.body.size() << " bytes";
    if (row.status == 304) {
      // The length the whole file would have, never a body's.
      EXPECT_EQ(header_value(answer, "Content-Length"), std::to_string(file.size()));
      EXPECT_EQ(header_value(answer, "Content-Range"), "");
    }
  }
}

// What a cache in front may keep, and for how long: a content-named file a year, a mutable
// name only as the option says, an update check never.
TEST_F(UpdateServerTest, AnswersSayHowLongACacheMayKeepThem) {
  const std::string release = test_support::read_file(folder() + "/linux/launcher");
  const std::string sha1 = sha1_of(folder() + "/linux/launcher");
  std::filesystem::create_directories(folder() + "/linux/" + sha1);
  std::filesystem::create_directories(folder() + "/linux/patches");
  test_support::write_file(folder() + "/linux/" + sha1 + "/launcher", release, 0755);
  test_support::write_file(folder() + "/linux/" + sha1 + "/launcher.minisig", "signature\n");
  test_support::write_file(folder() + "/linux/patches/" + other_hash + "-" + sha1 + ".zst",
                           "patch");
  const std::string immutable = "public, max-age=31536000, immutable";
  for (const auto& [args, mutable_name] :
       {std::pair<std::vector<std::string>, std::string>{{}, "no-cache"},
        {{"--mutable-max-age", "60"}, "public, max-age=60"}}) {
    start(args);
    const struct {
      std::string target;
      std::string cache_control;
    } cases[] = {
        {"/releases/linux/launcher", mutable_name},
        {"/releases/linux/" + sha1 + "/launcher", immutable},
        {"/releases/linux/" + sha1 + "/launcher.minisig", mutable_name},
        {"/releases/linux/patches/" + other_hash + "-" + sha1 + ".zst", immutable},
        {"/releases/linux/nothing", "no-store"},
    };
    for (const auto& row : cases) {
      SCOPED_TRACE(row.target);
      const auto answer = raw_get(server_->http_port(), row.target);
      EXPECT_EQ(header_value(answer, "Cache-Control"), row.cache_control);
      EXPECT_FALSE(header_value(answer, "Date").empty());
    }
    // The plain form of a check, answered from its bytes, and one that goes the general way.
    for (const std::string& more : {std::string(), std::string("X-Request-Id: 10\r\n")}) {
      const std::string body = check_body("null");
      const auto check = raw_http(server_->http_port(),
                                  "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more +
                                      "Content-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body);
      EXPECT_EQ(check.status, 200);
      EXPECT_EQ(header_value(check, "Cache-Control"), "no-store");
      EXPECT_TRUE(is_http_date(header_value(check, "Date"))) << header_value(check, "Date");
    }
    // A bootstrap's check, its fields as it sends them, is answered from its bytes, as it is:
    // the coding it accepts leaves that acceptable. Codings with weights go the general way,
    // which compresses the answer where the client asks for it.
    const struct {
      const char* accepted;
      const char* coding;
    } codings[] = {{"gzip", ""}, {"gzip, deflate", ""}, {"gzip;q=1, identity;q=0", "gzip"}};
    for (const auto& row : codings) {
      SCOPED_TRACE(row.accepted);
      const std::string body = check_body("null");
      const auto check = raw_http(
          server_->http_port(),
          "POST /update-check.php HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: "
          "application/json\r\naccept: */*\r\naccept-encoding: " +
              std::string(row.accepted) + "\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
      EXPECT_EQ(check.status, 200);
      EXPECT_EQ(header_value(check, "Content-Encoding"), row.coding);
      if (*row.coding == '\0') {
        EXPECT_THAT(check.body, ::testing::StartsWith(R"({"url":")"));
      }
    }
  }
}

// Each version of a release is read once; a new one, however it came, is read anew.
TEST_F(UpdateServerTest, ChecksAnswerWithTheReleaseAsItIsNow) {
  const std::string path = folder() + "/linux/launcher";
  // Asks what a launcher with the given hash is offered. The same server answers throughout, so a
  // hash it remembered for an older version of the file would show up as a wrong answer.
  const auto check = [&](const std::string& installed_hash) {
    return raw_post(server_->http_port(), "/update-check.php",
                    check_body(signature(installed_hash)))
        .body;
  };
  const auto offered = [&](std::size_t len) {
    return R"({"url":"http://127.0.0.1:)" + std::to_string(server_->http_port()) +
           R"(/releases/linux/launcher","len":)" + std::to_string(len) + "}";
  };
  const std::string current = R"({"url":"","len":0})";
  const std::string first_hash = sha1_of(path);
  EXPECT_EQ(check(first_hash), current);

  // Published the documented way: a complete file renamed into place.
  test_support::write_file(folder() + "/linux/launcher.new", random_bytes(2000, 3), 0755);
  // rename swaps the name to the complete new file in one step, so no check can read a
  // half-written launcher.
  std::filesystem::rename(folder() + "/linux/launcher.new", path);
  const std::string second_hash = sha1_of(path);
  EXPECT_EQ(check(first_hash), offered(2000));
  EXPECT_EQ(check(second_hash), current);

  // Rewritten in place to the same size, its modification time set back: still a new version.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opened without O_TRUNC and written at offset 0, so the file stays the same file with the
    // same 2000 bytes of length. Together with the time set back below, name, size and
    // modification time all match the version before.
    const int file = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    const std::string other = random_bytes(2000, 4);
    ASSERT_EQ(::pwrite(file, other.data(), other.size(), 0), 2000);
    ::close(file);
  }
  const auto modified = platform::modification_time(before);
  // The first entry sets the access time and the second the modification time. The call cannot set
  // the file's change time, which moves on with it and so still tells the two versions apart.
  const timespec times[2] = {{modified.seconds, modified.nanoseconds},
                             {modified.seconds, modified.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const std::string third_hash = sha1_of(path);
  EXPECT_EQ(check(second_hash), offered(2000));
  EXPECT_EQ(check(third_hash), current);
  // The download has to agree with the check: an old tag here would let a client join parts of two
  // versions.
  EXPECT_EQ(header_value(raw_get(server_->http_port(), "/releases/linux/launcher", "HEAD"), "ETag"),
            "\"" + third_hash + "\"");

  // Taken away: no update to offer.
  std::filesystem::remove(path);
  EXPECT_EQ(check(third_hash), current);
}

TEST_F(UpdateServerTest, OversizedChecksAreRefusedBeforeTheirBodyIsRead) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"announced length", "Content-Length: 100000000\r\n\r\n" + std::string(1000, ' ')},
      {"chunks", "Transfer-Encoding: chunked\r\n\r\n11170\r\n" + std::string(70000, ' ')},
      // Within the body's limit, but the chunk lines fill the buffer before the body ends,
      // part way into a chunk.
      {"chunk lines", "Transfer-Encoding: chunked\r\n\r\n" +
                          [] {
                            std::string chunks;
                            while (chunks.size() < 150000)
                              chunks += "1;x=" + std::string(4000, 'a') + "\r\n \r\n";
                            return chunks + "f000\r\n" + std::string(30000, ' ');
                          }()},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The rest of the body never comes: a server that waited for it would not answer.
    const int socket = connect_to(server_->http_port());
    ASSERT_GE(socket, 0);
    const std::string request = "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                std::string("Content-Type: application/json\r\n") + row.request;
    ASSERT_EQ(::send(socket, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    const std::string answer = read_to_end(socket);
    ::close(socket);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nrequest body too large\n"));
  }
}

// An empty file is answered as any other, with a length of 0, and the connection goes on; the
// publish command's lock and files it is still writing (names that begin with a dot) are
// never served, nor reached through a link; and the server stops when it is told to.
TEST_F(UpdateServerTest, AnEmptyFileIsServedAndHiddenFilesAreNot) {
  test_support::write_file(folder() + "/linux/empty", "");
  test_support::write_file(folder() + "/linux/.publish.lck", "");
  test_support::write_file(folder() + "/linux/.launcher.new", "half a launcher");
  std::filesystem::create_symlink(".launcher.new", folder() + "/linux/new");
  const std::string get_empty = "GET /releases/linux/empty HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string received = send_and_read(
      server_->http_port(),
      get_empty + "HEAD /releases/linux/empty HTTP/1.1\r\nHost: x\r\n\r\n" + get_empty +
          "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(status_lines(received), ::testing::ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                             "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
  const auto first = received.substr(0, received.find("\r\n\r\n") + 4);
  EXPECT_THAT(first, HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(first, HasSubstr("\r\nETag: \"" + sha1_of(folder() + "/linux/empty") + "\"\r\n"));
  EXPECT_EQ(received.find("HTTP/1.1", first.size()), first.size()) << "no body";

  auto client = https_client();
  client->set_read_timeout(10);
  const auto over_https = client->Get("/releases/linux/empty");
  ASSERT_TRUE(over_https) << httplib::to_string(over_https.error());
  EXPECT_EQ(over_https->status, 200);
  EXPECT_EQ(over_https->get_header_value("Content-Length"), "0");
  EXPECT_EQ(over_https->body, "");

  for (const std::string name : {".publish.lck", ".launcher.new", "new"}) {
    SCOPED_TRACE(name);
    const RawResponse answer = raw_get(server_->http_port(), "/releases/linux/" + name);
    EXPECT_EQ(answer.status, 404);
    EXPECT_THAT(answer.body, HasSubstr("not a release file"));
  }
  EXPECT_EQ(server_->stop(), 0);
  EXPECT_THAT(server_->server_lines(), ::testing::Contains("update-server: stopped"));
}

// A chunk's line is held to its limit also when it comes whole, in one piece with its data.
TEST_F(UpdateServerTest, ALongChunkLineIsRefused) {
  const std::string body = check_body("null");
  std::ostringstream size;
  size << std::hex << body.size();
  const std::string received = send_and_read(
      server_->http_port(),
      "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
          size.str() + ";x=" + std::string(5000, 'a') + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_THAT(status_lines(received), ::testing::ElementsAre("HTTP/1.1 400 Bad Request"));
  EXPECT_THAT(received, ::testing::EndsWith("\r\n\r\nmalformed chunk\n"));
}

// A request sent a byte at a time is dropped at the read time limit, with a 408, while other
// clients are answered.
TEST_F(UpdateServerTest, ASlowClientIsDroppedAtTheReadTimeLimit) {
  start({"--read-timeout", "1"});
  const int socket = connect_to(server_->http_port());
  ASSERT_GE(socket, 0);
  // Ends in the middle of a header's value, so each byte sent later makes that value longer and
  // the head is never complete. The connection is busy all the time, which a limit on idle time
  // alone would not end.
  const std::string start_of_request = "GET /releases/linux/launcher HTTP/1.1\r\nX-Slow: ";
  ASSERT_GT(::send(socket, start_of_request.data(), start_of_request.size(), 0), 0);
  bool others_answered = false;
  std::string answer;
  // A byte every 100 ms, for a minute at most.
  for (int i = 0; i < 600 && answer.empty(); ++i) {
    // A failed send means the server has closed the connection. It returns an error and does not
    // end the process because SIGPIPE is ignored for the suite.
    if (::send(socket, "a", 1, 0) != 1)
      break;
    pollfd readable{socket, POLLIN, 0};
    // The wait for an answer also sets the pace: without one, poll takes its full 100 ms before
    // the next byte goes out.
    if (::poll(&readable, 1, 100) > 0)
      answer = read_to_end(socket);
    // About 300 to 400 ms in, well before the limit of one second, so the other client is answered
    // while the slow request is still open.
    if (i == 3) {
      others_answered =
          raw_post(server_->http_port(), "/update-check.php", check_body("null")).status == 200;
    }
  }
  ::close(socket);
  EXPECT_TRUE(others_answered);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 408 "));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nrequest not received in time\n"));
  // Two lines are awaited, the dropped request's and the other client's, and they may come in
  // either order. A request that was never complete is logged too.
  EXPECT_THAT(server_->request_lines(2), ::testing::Contains(HasSubstr(" 408 ")));
}

// Clients that connect and send nothing, more of them than the server has threads, cost it
// no thread: others are answered at once, while the idle ones are still open, and those are
// dropped at the default read time limit; a connection kept open after an answer is closed
// at the idle limit.
TEST_F(UpdateServerTest, IdleConnectionsDoNotStopOthersFromBeingAnswered) {
  const int kept_open = connect_to(server_->http_port());
  ASSERT_GE(kept_open, 0);
  // Asks for HTTP/1.1 without "Connection: close", so the server keeps the connection after its
  // answer. The answer is left unread until the end of the test.
  const std::string request = "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(kept_open, request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));

  std::vector<int> idle;
  // More on each port than the server used to have threads.
  for (int i = 0; i < 600; ++i) {
    // Each of many players has an address of their own.
    const std::string address = "127.0.1." + std::to_string(i / 100 + 1);
    const int socket =
        connect_from(address.c_str(), i % 2 ? server_->http_port() : server_->https_port());
    ASSERT_GE(socket, 0);
    idle.push_back(socket);
  }
  EXPECT_EQ(raw_post(server_->http_port(), "/update-check.php", check_body("null")).status, 200);
  const auto over_https =
      https_client()->Post("/update-check.php", check_body("null"), "application/json");
  ASSERT_TRUE(over_https) << httplib::to_string(over_https.error());
  EXPECT_EQ(over_https->status, 200);
  // Has to come before the reads below, which wait for the limit to pass. It shows that both
  // answers came while all 600 connections were still open.
  EXPECT_EQ(std::ranges::count_if(idle, has_news), 0) << "idle connections ended before the check";
  // Dropped at the limit: the server closes the connection.
  char byte;
  // The first connection went to the HTTPS port and the last to the HTTP port, so both are
  // checked. recv returns 0 for a close; if the server kept them, the socket's own limit of a
  // minute would make it return -1.
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  EXPECT_EQ(::recv(idle.back(), &byte, 1, 0), 0);
  for (const int socket : idle)
    ::close(socket);
  // The answer, then the end of the connection: all of it arrives only once the server closes.
  const std::string answer_then_close = read_to_end(kept_open);
  ::close(kept_open);
  EXPECT_THAT(answer_then_close, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // What is left after the head and its blank line is the bootstrap's 1000 bytes. More would mean
  // that something else was sent before the close.
  EXPECT_EQ(answer_then_close.size() - answer_then_close.find("\r\n\r\n") - 4, 1000u);
}

// One address holds only so many connections; those beyond are closed as they come, and the
// others of the address, and other addresses, are served on.
TEST_F(UpdateServerTest, ConnectionsFromOneAddressAreCapped) {
  // Has to equal the server's default limit: the loop opens one connection more, and exactly one
  // is expected to be closed.
  constexpr int cap = 128;
  std::vector<int> held;
  for (int i = 0; i < cap + 1; ++i) {
    // connect succeeds even for the connection beyond the limit, as the system completes it before
    // the server takes it. The refusal therefore shows as a close afterwards and not as a failed
    // connect.
    held.push_back(connect_from("127.0.2.1", server_->http_port()));
    ASSERT_GE(held.back(), 0);
  }
  // The server closes one of them at once, whichever it took last (its threads take them side
  // by side, not always in the order they came), and keeps the others open.
  std::vector<pollfd> sockets;
  for (const int socket : held)
    sockets.push_back({socket, POLLIN, 0});
  // Waits up to a minute for the first connection with news, since the server may need a moment to
  // take them all.
  ASSERT_GT(::poll(sockets.data(), sockets.size(), 60000), 0);
  const auto closed = std::ranges::find_if(held, has_news);
  ASSERT_NE(closed, held.end());
  char byte;
  EXPECT_EQ(::recv(*closed, &byte, 1, 0), 0);
  ::close(*closed);
  held.erase(closed);
  EXPECT_EQ(std::ranges::count_if(held, has_news), 0);
  EXPECT_EQ(raw_post(server_->http_port(), "/update-check.php", check_body("null")).status, 200);

  const std::string check = "POST /update-check.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(check_body("null").size()) +
                            "\r\nConnection: close\r\n\r\n" + check_body("null");
  // A held connection is not merely open but works: a check sent on it gets its answer. Its
  // "Connection: close" ends it, which frees a place for the attempts below.
  ASSERT_EQ(::send(held.back(), check.data(), check.size(), 0), static_cast<ssize_t>(check.size()));
  EXPECT_THAT(read_to_end(held.back()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(held.back());
  held.pop_back();
  // Once the server has seen a connection end, the address may open another.
  std::string answer;
  // The server notices the end of a connection in its own time, so the first attempts may still be
  // refused, which gives an empty answer. With 100 ms between them, 600 tries give it about a
  // minute.
  for (int tries = 0; tries < 600 && answer.empty(); ++tries) {
    const int socket = connect_from("127.0.2.1", server_->http_port());
    ASSERT_GE(socket, 0);
    (void)::send(socket, check.data(), check.size(), 0);
    answer = read_to_end(socket);
    ::close(socket);
    if (answer.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const int socket : held)
    ::close(socket);
}

// Behind a proxy every connection comes from the proxy's address: the limit can be lifted.
TEST_F(UpdateServerTest, TheLimitOfConnectionsFromOneAddressCanBeLifted) {
  start({"--connections-per-address", "0"});
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(connect_from("127.0.2.2", server_->http_port()));
    ASSERT_GE(held.back(), 0);
  }
  const std::string check = "POST /update-check.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(check_body("null").size()) +
                            "\r\nConnection: close\r\n\r\n" + check_body("null");
  ASSERT_EQ(::send(held.back(), check.data(), check.size(), 0), static_cast<ssize_t>(check.size()));
  EXPECT_THAT(read_to_end(held.back()), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  held.pop_back();
  EXPECT_EQ(std::ranges::count_if(held, has_news), 0);
  for (const int socket : held)
    ::close(socket);
}

// Network namespaces, and binding an address no interface holds, are Linux's.
#ifdef __linux__

/// Connected from the given IPv6 address to ::1: bound freely, as no interface holds it, in a
/// network that a local route makes this machine's.
int connect_from_v6(const char* source, int port) {
  const int socket = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(socket, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, source, &local.sin6_addr);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  return bound_and_connected(socket, local, address);
}

// Connections from IPv6 addresses count by network, 64 bits of the address unless told
// otherwise: one subscriber holds a /64 and may take any address in it. IPv4 clients of a
// dual-stack socket count by their own address, not by the network they are mapped into.
TEST_F(UpdateServerTest, IPv6ClientsAreCountedByTheirNetwork) {
  // Any address of 2001:db8::/32 is this machine's, in a network of this test's own.
  const int own_network = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(own_network, 0);
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(own_network);
    GTEST_SKIP() << "no network namespace of the test's own (needs root)";
  }
  const std::unique_ptr<const int, void (*)(const int*)> back(&own_network, [](const int* fd) {
    ::setns(*fd, CLONE_NEWNET);
    ::close(*fd);
  });
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "set", "lo", "up"},
        std::vector<std::string>{"-6", "route", "add", "local", "2001:db8::/32", "dev", "lo"}}) {
    test_support::ProcessOptions options;
    options.args = args;
    const auto result = test_support::run_process("/usr/sbin/ip", options);
    ASSERT_EQ(result.exit_status, 0) << result.err;
  }
  const std::string body = check_body("null");
  const std::string check = "POST /update-check.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<const char*> clients;  // in the order they connect, each held on
    std::vector<int> statuses;         // 0: closed as it came
  } cases[] = {
      {"a /64",
       {},
       {"2001:db8:0:1::1", "2001:db8:0:1:ffff::2", "2001:db8:0:1::3", "2001:db8:0:1:1::4",
        "2001:db8:0:2::1"},
       {200, 200, 200, 0, 200}},
      {"each address",
       {"--ipv6-prefix-length", "128"},
       {"2001:db8:0:1::1", "2001:db8:0:1::2", "2001:db8:0:1::3", "2001:db8:0:1::4"},
       {200, 200, 200, 200}},
      {"a /48",
       {"--ipv6-prefix-length", "48"},
       {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:3::1", "2001:db8:0:4::1",
        "2001:db8:1::1"},
       {200, 200, 200, 0, 200}},
      {"IPv4", {}, {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.4"}, {200, 200, 200, 200}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"--bind", "::", "--connections-per-address", "3"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    server_.reset();
    server_ = std::make_unique<UpdateServerProcess>(
        UpdateServerProcess::Options{.folder = folder(),
                                     .cert_file = pki_.cert_file,
                                     .key_file = pki_.key_file,
                                     .extra_args = std::move(args),
                                     .listen_host = "[::]"});
    std::vector<int> held;
    std::vector<int> statuses;
    for (const char* client : row.clients) {
      const int socket = std::string_view(client).find(':') == std::string_view::npos
                             ? connect_from(client, server_->http_port())
                             : connect_from_v6(client, server_->http_port());
      ASSERT_GE(socket, 0) << client;
      held.push_back(socket);
      statuses.push_back(answer_on(socket, check).status);
    }
    EXPECT_EQ(statuses, row.statuses);
    for (const int socket : held)
      ::close(socket);
  }
}

#endif  // __linux__

// The server holds no more connections than its descriptors leave room for, well under their
// number: beyond that, a new client takes the place of an idle one, and the idle ones go
// first, so that a client who has begun a request and one who comes later are answered
// while many others still wait.
TEST_F(UpdateServerTest, ConnectionsInAllStayUnderTheDescriptorLimit) {
  start({"--read-timeout", "60"}, {"/usr/bin/prlimit", "--nofile=300:300", "--"});
  const int busy = connect_to(server_->http_port());
  ASSERT_GE(busy, 0);
  const std::string request = "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(busy, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Once another client is answered, the server has seen that request begin.
  EXPECT_EQ(raw_post(server_->http_port(), "/update-check.php", check_body("null")).status, 200);
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    const std::string address = "127.0.3." + std::to_string(i / 100 + 1);
    idle.push_back(connect_from(address.c_str(), server_->http_port()));
    ASSERT_GE(idle.back(), 0);
  }
  // The server may still be taking the others in, and closing idle ones as it does: the
  // client tries again, as a bootstrap would.
  const std::string body = check_body("null");
  int status = 0;
  for (int tries = 0; tries < 10 && status != 200; ++tries) {
    const int late = connect_from("127.0.4.1", server_->http_port());
    ASSERT_GE(late, 0);
    status = answer_on(late, "POST /update-check.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body)
                 .status;
    ::close(late);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer_on(busy, "Connection: close\r\n\r\n").status, 200);
  ::close(busy);
  const auto still_held = std::ranges::count_if(idle, [](int socket) { return !has_news(socket); });
  EXPECT_GT(still_held, 50);
  EXPECT_LT(still_held, 200);
  for (const int socket : idle)
    ::close(socket);
}

// A request whose end two readers could see in different places is refused, and nothing
// after it on the connection is taken for a request.
TEST_F(UpdateServerTest, AmbiguouslyFramedRequestsAreRefusedAndEndTheConnection) {
  const std::string head = "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // A complete request, appended to each refused one. A server that went on reading after the
  // refusal would answer it, which the count of status lines would show.
  const std::string smuggled = "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = check_body("null");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // In the first row a reader of chunks finds the end at the 0 chunk, while a reader of lengths
  // takes the JSON as well. In the second the lengths are the body's size and 0. In the last, the
  // space before the colon could make one reader see a coding and another ignore the line.
  const struct {
    const char* name;
    std::string request;
    std::string reason;
  } cases[] = {
      {"Transfer-Encoding with Content-Length",
       head + length + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + body,
       "Transfer-Encoding together with Content-Length"},
      {"two differing lengths", head + length + "Content-Length: 0\r\n\r\n" + body,
       "differing Content-Length headers"},
      {"a coding other than chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"a coding hidden behind a space",
       head + "Transfer-Encoding : chunked\r\n" + length + "\r\n" + body, "malformed header line"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string received = send_and_read(server_->http_port(), row.request + smuggled);
    // Exactly one status line: the refusal. The reason at the very end shows that no bytes
    // followed it before the close.
    EXPECT_THAT(status_lines(received), ::testing::ElementsAre("HTTP/1.1 400 Bad Request"));
    EXPECT_THAT(received, ::testing::EndsWith("\r\n\r\n" + row.reason + "\n"));
  }
  // One line for each of the four refused requests. The second expectation checks that the
  // appended download was not logged as a request either.
  const auto lines = server_->request_lines(std::size(cases));
  EXPECT_THAT(lines, ::testing::Each(HasSubstr(R"( POST "/update-check.php" 400 )")));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("/releases/"))));
}

// Every refusal describes one moment, whichever part of the server gives it (the reading of
// the request, httplib's routes, the check): no cache keeps it, and it says when it was made.
TEST_F(UpdateServerTest, EveryRefusalIsUncachedAndDated) {
  const std::string head = "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = check_body("null");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"framing refused as the request is read",
       head + length + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + body,
       "HTTP/1.1 400 Bad Request"},
      {"a head too large to read",
       "GET /releases/linux/bootstrap HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a check that is no check", head + "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"an unknown path", "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"a wrong method",
       "DELETE /update-check.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string received = send_and_read(server_->http_port(), row.request);
    EXPECT_THAT(status_lines(received), ::testing::ElementsAre(row.status_line));
    const std::string answer_head = received.substr(0, received.find("\r\n\r\n") + 2);
    EXPECT_THAT(answer_head, HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_THAT(answer_head, ::testing::ContainsRegex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} "));
  }
}

// A body on a GET or HEAD is read and dropped: whatever it holds is no request of its own,
// and the connection goes on with the request after it.
TEST_F(UpdateServerTest, ABodyOnAGetIsNeverTakenForTheNextRequest) {
  // Asks for the launcher, while the real request asks for the bootstrap, so an answer to these
  // bytes would be recognised by its length of 3145728.
  const std::string hidden = "GET /releases/linux/launcher HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = check_body("null");
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const std::string received = send_and_read(
        server_->http_port(),
        method + " /releases/linux/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(hidden.size()) + "\r\n\r\n" + hidden +
            "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Two answers: the download, then the check behind the body. One would mean that the body
    // broke the connection, three that it was answered as a request.
    EXPECT_THAT(status_lines(received),
                ::testing::ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
    // The launcher's URL belongs in the check's JSON answer, but its size must not appear as a
    // Content-Length, as that would be the launcher itself being served.
    EXPECT_THAT(received, HasSubstr(R"(/releases/linux/launcher","len":3145728})"));
    EXPECT_THAT(received, ::testing::Not(HasSubstr("Content-Length: 3145728")));
  }
  const auto lines = server_->request_lines(4);
  // The pattern ends in a quote and a space, as a logged target does. The logged answer of a check
  // also holds this path, but with a backslash before the quote, so it does not match.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("/releases/linux/launcher\" "))));
}

// Requests whose end is certain keep the connection: one after another, chunked or not.
TEST_F(UpdateServerTest, UnambiguousRequestsKeepTheConnection) {
  const std::string body = check_body("null");
  const std::string chunked =
      "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n10\r\n" +
      body.substr(0, 16) + "\r\n" +
      [&] {
        std::ostringstream size;
        size << std::hex << body.size() - 16;
        return size.str();
      }() +
      "\r\n" + body.substr(16) + "\r\n0\r\n\r\n";
  // All four requests go out at once, chunked ones and plain ones in turn. A single byte too many
  // or too few taken for a chunked body would spoil the request behind it. The last one asks for
  // the close that ends the read.
  const std::string received = send_and_read(
      server_->http_port(),
      chunked + "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: x\r\n\r\n" + chunked +
          "GET /releases/linux/bootstrap HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(status_lines(received), ::testing::ElementsAre("HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                                             "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"));
}

// Behind the example nginx front, a check sent as a GET whose body is half a POST reaches no
// other player's check: nginx passes it, body and all, on a connection it keeps to the
// server, the server drops the body with the GET, and the checks that follow on that
// connection are answered as they were sent.
TEST_F(UpdateServerTest, ARequestHiddenInABodyThroughNginxReachesNoOtherCheck) {
  const std::uint16_t nginx_port = test_support::free_loopback_port();
  const test_support::NginxServer nginx(
      test_support::replace_all(
          test_support::read_file(NGINX_EXAMPLE_PATH),
          {{"@SERVER_NAMES@", "localhost 127.0.0.1"},
           {"@HTTPS_PORT@", "127.0.0.1:" + std::to_string(test_support::free_loopback_port())},
           {"@HTTP_PORT@", "127.0.0.1:" + std::to_string(nginx_port)},
           {"@CERTIFICATE@", pki_.cert_file},
           {"@CERTIFICATE_KEY@", pki_.key_file},
           {"@CACHE_FOLDER@", root_ / "nginx-cache"},
           {"@UPDATE_SERVER@", "127.0.0.1:" + std::to_string(server_->http_port())}}),
      nginx_port);
  const std::string half_post =
      "POST /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 500\r\n\r\n{\"bootstrap\":";
  for (int i = 0; i < 3; ++i) {
    const std::string received = send_and_read(
        nginx_port, "GET /update-check.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(half_post.size()) + "\r\nConnection: close\r\n\r\n" +
                        half_post);
    EXPECT_THAT(status_lines(received), ::testing::ElementsAre("HTTP/1.1 405 Method Not Allowed"));
  }
  const std::string offered = R"({"url":"http://127.0.0.1:)" + std::to_string(nginx_port) +
                              R"(/releases/linux/launcher","len":3145728})";
  for (int i = 0; i < 27; ++i) {
    SCOPED_TRACE(i);
    const auto answer = raw_post(nginx_port, "/update-check.php", check_body("null"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, offered);
  }
}

TEST_F(UpdateServerTest, AClientThatHangsUpMidDownloadDoesNotStopTheServer) {
  for (int i = 0; i < 3; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->http_port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /releases/linux/launcher HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(socket, request.data(), request.size(), 0);
    char buffer[1024];
    (void)::recv(socket, buffer, sizeof buffer, 0);
    ::close(socket);
  }
  EXPECT_EQ(raw_get(server_->http_port(), "/releases/linux/bootstrap").status, 200);
  // The exit status 0 shows that the server was still running and ended in an orderly way, not by
  // a signal from a failed write.
  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(UpdateServerTest, InvalidChecksGetA400WithAOneLineReason) {
  // The 60000 brackets are below the size limit and so reach the parser, which must get through
  // that nesting and fail at the end of the input, byte 60000. The last row inserts a member right
  // after the opening brace; its name is a newline once parsed, and the reason has to show it
  // escaped to stay on one line.
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"", "invalid update request: invalid JSON at byte 0: The document is empty.\n"},
      {"<html>502</html>", "invalid update request: invalid JSON at byte 0: Invalid value.\n"},
      {std::string(60000, '['),
       "invalid update request: invalid JSON at byte 60000: Invalid value.\n"},
      {check_body("null", "../../etc"),
       "invalid update request: \"os\" is not a platform name (lowercase letters, digits and "
       "_)\n"},
      {check_body("null").insert(1, "\"\\n\":0,"),
       "invalid update request: unknown member \"\\n\" in the request\n"},
  };
  for (const auto& [body, reason] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    const auto answer = raw_post(server_->http_port(), "/update-check.php", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, reason);
  }
  // Above the size limit the answer is 413 and not 400: the body is refused for its length before
  // its contents are looked at.
  const auto too_large =
      raw_post(server_->http_port(), "/update-check.php", std::string(100000, ' '));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "request body too large\n");
}

/// Sends the bytes on a new connection, ends the sending side and reads until the server
/// closes; the bytes are sent from a thread of their own, so that answers to many pipelined
/// requests cannot fill the connection while the requests still go out.
std::string exchange(int port, const std::string& bytes) {
  const int socket = connect_to(port);
  if (socket < 0)
    return "";
  std::thread sender([&] {
    // send may take just a part of a large text, so the loop goes on from where it stopped. An
    // error ends it, which is expected when the server closes before it has read everything.
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0)
        break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(socket, SHUT_WR);
  });
  // Reading has to start while the sender still runs; waiting for the sender first could leave
  // both sides blocked on full buffers. The join then comes before the close, so that the thread
  // does not use a closed descriptor.
  std::string received = read_to_end(socket);
  sender.join();
  ::close(socket);
  return received;
}

TEST_F(UpdateServerTest, ChecksAreAnsweredAndLoggedAlikeWhateverFieldsTheyCarry) {
  // The usual check, as bootstraps send it, and the same check with one more header field,
  // which changes nothing in its answer: both get the same bytes and the same log line.
  const std::string current = sha1_of(folder() + "/linux/launcher");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->http_port()) + "\r\n";
  const struct {
    const char* name;
    std::string target;
    std::string fields;
    std::string body;
  } cases[] = {
      {"outdated launcher", "/update-check.php",
       host + "Content-Type: application/json\r\nAccept: */*\r\n",
       check_body(signature(other_hash))},
      {"current launcher, lowercase names", "//update-check.php",
       "host: localhost\r\nuser-agent: bootstrap\r\ncontent-type: application/json\r\n",
       check_body(signature(current))},
      {"no release for the platform", "//update-check.php", host, check_body("null", "macos")},
      {"not JSON", "/update-check.php", host, "{"},
      {"empty body", "/update-check.php", host, ""},
      {"no Host", "//update-check.php", "", check_body("null")},
      {"a Host that names no host", "/update-check.php", "Host:  evil/x \t\r\n",
       check_body("null")},
      {"the client closes", "/update-check.php", host + "Connection: close\r\n",
       check_body("null")},
      {"the client keeps it open", "/update-check.php", host + "Connection: keep-alive\r\n",
       check_body("null")},
  };
  const auto request = [](const auto& row, const std::string& more) {
    return "POST " + row.target + " HTTP/1.1\r\n" + row.fields +
           "Content-Length: " + std::to_string(row.body.size()) + "\r\n" + more + "\r\n" + row.body;
  };
  const std::string more = "X-Request-Id: 10\r\n";
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string plain = exchange(server_->http_port(), request(row, ""));
    EXPECT_THAT(plain, ::testing::StartsWith("HTTP/1.1 "));
    EXPECT_THAT(plain, ::testing::HasSubstr("\r\nDate: "));
    EXPECT_EQ(without_dates(plain),
              without_dates(exchange(server_->http_port(), request(row, more))));
  }
  // Answered in pairs; a line is written once its answer is out, so they come in any order.
  const std::size_t count = 2 * std::size(cases);
  auto lines = server_->request_lines(count);
  ASSERT_EQ(lines.size(), count);
  const std::regex time_and_port(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ http 127\.0\.0\.1:\d+ )");
  for (auto& line : lines) {
    EXPECT_TRUE(std::regex_search(line, time_and_port)) << line;
    line = std::regex_replace(line, time_and_port, "");
  }
  std::ranges::sort(lines);
  for (std::size_t i = 0; i < count; i += 2)
    EXPECT_EQ(lines[i], lines[i + 1]);

  // A connection's requests keep it open until its last, whose answer closes it.
  std::string many_plain;
  std::string many_more;
  for (int i = 0; i < 1001; ++i) {
    many_plain += request(cases[0], "");
    many_more += request(cases[0], more);
  }
  const std::string answers = exchange(server_->http_port(), many_plain);
  EXPECT_EQ(status_lines(answers).size(), 1000u);
  EXPECT_EQ(without_dates(answers), without_dates(exchange(server_->http_port(), many_more)));
}

// A file that the server has not read yet is read beside the serving threads: on a server
// with one, a request for a file too large to read in the test's time holds no other client
// up, a file or release put in place after the start is answered as soon as it has been
// read, and the server stops when told to, the reading cut short.
TEST_F(UpdateServerTest, NoRequestWaitsForAFileToBeRead) {
  start({}, {"/usr/bin/taskset", "-c", "0"});
  // A TiB without a block on the disk: a sparse file.
  test_support::write_file(folder() + "/linux/huge", "");
  std::filesystem::resize_file(folder() + "/linux/huge", std::uintmax_t{1} << 40);
  for (const std::string method : {"GET", "HEAD"}) {
    const int waiting = connect_to(server_->http_port());
    ASSERT_GE(waiting, 0);
    const std::string request = method + " /releases/linux/huge HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(waiting, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    const std::string check = check_body(signature(sha1_of(folder() + "/linux/launcher")));
    const std::string answered =
        exchange(server_->http_port(),
                 "POST /update-check.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     std::to_string(check.size()) + "\r\nConnection: close\r\n\r\n" + check);
    EXPECT_THAT(answered, ::testing::EndsWith(R"({"url":"","len":0})")) << method;
    ::close(waiting);
  }

  const std::string fresh = random_bytes(5000, 3);
  test_support::write_file(folder() + "/linux/fresh", fresh);
  const RawResponse fetched = raw_get(server_->http_port(), "/releases/linux/fresh");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, fresh);
  EXPECT_EQ(header_value(fetched, "ETag"), "\"" + sha1_of(folder() + "/linux/fresh") + "\"");
  test_support::write_file(folder() + "/linux/.launcher.new", random_bytes(7000, 4), 0755);
  std::filesystem::rename(folder() + "/linux/.launcher.new", folder() + "/linux/launcher");
  EXPECT_EQ(raw_post(server_->http_port(), "/update-check.php", check_body("null")).body,
            R"({"url":"http://127.0.0.1:)" + std::to_string(server_->http_port()) +
                R"(/releases/linux/launcher","len":7000})");

  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(UpdateServerTest, ServesNothingOutsideTheReleaseFolder) {
  // A path that is wrong as text, with dot segments, an empty segment, a backslash or a zero byte,
  // gets 400 even when percent-encoded. A link that leads outside gets 403. What does not exist or
  // is no regular file gets 404, the pipe included, where a plain open for reading would wait for
  // a writer.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/releases/linux/inside", 200},  // a link that stays inside is fine
      {"/releases/../secret.txt", 400},
      {"/releases/linux/../../secret.txt", 400},
      {"/releases/linux/%2e%2e/%2E%2E/secret.txt", 400},
      {"/releases/%2e%2e%2fsecret.txt", 400},
      {"/releases/linux/..%5c..%5csecret.txt", 400},
      {"/releases//etc/passwd", 400},
      {"/releases/%2fetc%2fpasswd", 400},
      {"/releases/linux/./launcher", 400},
      {"/releases/linux/launcher%00.txt", 400},
      {"/releases/linux/escape", 403},
      {"/releases/linux/missing", 404},
      {"/releases/linux", 404},
      {"/releases/linux/fifo", 404},
      {"/releases/", 400},
      {"/secret.txt", 404},
      {"/release/../secret.txt", 404},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    const auto answer = raw_get(server_->http_port(), target);
    EXPECT_EQ(answer.status, status);
    // Checked for each row, so a refusal may not carry the secret in its text either.
    EXPECT_THAT(answer.body, ::testing::Not(HasSubstr("not for download")));
    if (status != 200) {
      EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "not one line: " << answer.body;
    }
  }
}

TEST_F(UpdateServerTest, AnswersWrongMethodsAndPathsClearly) {
  // Two slashes before update-check.php are accepted, but three are not. An empty allow means that
  // the header must be absent: it goes with a 405, where the path exists but not for that method.
  // BREW is no known method and is refused before its path matters.
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string allow;
    std::string body;
  } cases[] = {
      {"GET", "/update-check.php", 405, "POST", "method not allowed here; allowed: POST\n"},
      {"PUT", "//update-check.php", 405, "POST", "method not allowed here; allowed: POST\n"},
      {"POST", "/releases/linux/launcher", 405, "GET, HEAD",
       "method not allowed here; allowed: GET, HEAD\n"},
      {"DELETE", "/releases/linux/launcher", 405, "GET, HEAD",
       "method not allowed here; allowed: GET, HEAD\n"},
      {"POST", "/check.php", 404, "", "no such path: \"/check.php\"\n"},
      {"POST", "///update-check.php", 404, "", "no such path: \"///update-check.php\"\n"},
      {"GET", "/", 404, "", "no such path: \"/\"\n"},
      {"BREW", "/update-check.php", 400, "", "method not supported: \"BREW\"\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.method + " " + row.target);
    const auto answer = raw_post(server_->http_port(), row.target, "{}", row.method);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(header_value(answer, "Allow"), row.allow);
    EXPECT_EQ(answer.body, row.body);
  }
}

/// Sends one request on an open connection and reads its answer (head and Content-Length
/// body), leaving the connection open.
std::string ask(int socket, const std::string& request) {
  (void)::send(socket, request.data(), request.size(), 0);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
    const auto end = received.find("\r\n\r\n");
    const auto length = received.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos &&
        received.size() >= end + 4 + std::stoul(received.substr(length + 16)))
      break;
  }
  return received;
}

// Behind a trusted proxy the client is the one it names: in the log, and for the cap on
// connections, which then counts each of the proxy's connections for the client it serves.
TEST_F(UpdateServerTest, ATrustedProxyNamesTheClientForTheLogAndTheCap) {
  start({"--trusted-proxy", "127.0.0.1/32", "--trusted-proxy", "10.0.0.0/8",
         "--connections-per-address", "2"});
  const std::string body = check_body("null");
  const auto check = [&](const std::string& fields, const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The plain form with the proxy's fields is answered from its bytes; with another field
  // it goes the general way: both take the client alike.
  const std::string from_player = "X-Forwarded-For: 198.51.100.1, 203.0.113.7, 10.1.1.1\r\n";
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i)
    sockets.push_back(connect_to(server_->http_port()));
  const std::string more = "X-Request-Id: 1\r\n";
  EXPECT_THAT(ask(sockets[0], check(from_player, "/update-check.php")),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ask(sockets[1], check(from_player + more, "//update-check.php")),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // A third connection for the same player is over its share, however it comes.
  const std::string refused = ask(sockets[2], check(from_player, "/update-check.php"));
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, ::testing::EndsWith("\r\n\r\ntoo many connections from 203.0.113.7\n"));
  EXPECT_THAT(ask(sockets[3], check(from_player + more, "/update-check.php")),
              ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  // Another player's request moves a connection on; X-Real-IP where there is no list.
  EXPECT_THAT(ask(sockets[3], check("X-Real-IP: 203.0.113.9\r\n", "/update-check.php")),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ask(sockets[1], check("X-Real-IP: 203.0.113.9\r\n", "/update-check.php")),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  // A place freed, the first player gets the third connection.
  EXPECT_THAT(ask(sockets[2], check("X-Forwarded-For: 203.0.113.7\r\n", "/update-check.php")),
              ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const int socket : sockets)
    ::close(socket);

  const auto lines = server_->request_lines(7);
  ASSERT_EQ(lines.size(), 7u);
  const std::regex client(R"(^\S+ http (\S+) via 127\.0\.0\.1:\d+ POST )");
  std::vector<std::string> clients;
  for (const auto& line : lines) {
    std::smatch match;
    EXPECT_TRUE(std::regex_search(line, match, client)) << line;
    clients.push_back(match[1]);
  }
  EXPECT_THAT(clients, ::testing::UnorderedElementsAre("203.0.113.7", "203.0.113.7", "203.0.113.7",
                                                       "203.0.113.7", "203.0.113.9", "203.0.113.9",
                                                       "203.0.113.7"));
}

TEST_F(UpdateServerTest, LogsOneLinePerRequest) {
  auto client = https_client();
  ASSERT_TRUE(client->Post("/update-check.php", check_body("null"), "application/json"));
  raw_post(server_->http_port(), "//update-check.php", "{");
  raw_get(server_->http_port(), "/releases/linux/bootstrap");
  raw_get(server_->http_port(), "/releases/../secret.txt");

  const auto lines = server_->request_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  const std::regex client_part(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (https?) 127\.0\.0\.1:\d+ )");
  std::vector<std::string> without_time_and_port;
  for (const auto& line : lines) {
    EXPECT_TRUE(std::regex_search(line, client_part)) << line;
    without_time_and_port.push_back(std::regex_replace(line, client_part, "$1 "));
  }
  const std::string https_port = std::to_string(server_->https_port());
  // A line is written once its response is out, so the client may send the next request
  // first: the lines come in any order.
  EXPECT_THAT(
      without_time_and_port,
      ::testing::UnorderedElementsAre(
          R"(https POST "/update-check.php" 200 "{\"url\":\"https://localhost:)" + https_port +
              R"(/releases/linux/launcher\",\"len\":3145728}" launcher=none bootstrap=)" +
              other_hash,
          R"(http POST "//update-check.php" 400 "invalid update request: invalid JSON at byte 1: Missing a name for object member.")",
          R"(http GET "/releases/linux/bootstrap" 200 1000 bytes)",
          R"(http GET "/releases/../secret.txt" 400 "path not allowed: \"../secret.txt\"")"));
}

TEST_F(UpdateServerTest, APublicUrlReplacesTheAddressInAnswers) {
  // The URL has a path and ends in a slash: answers must keep the path and join it to releases/
  // with one slash. The request's own host and port must not appear.
  start({"--public-url", "https://updates.example.test/game/"});
  const auto answer = raw_post(server_->http_port(), "//update-check.php", check_body("null"));
  EXPECT_EQ(answer.body,
            R"({"url":"https://updates.example.test/game/releases/linux/launcher","len":3145728})");
}

TEST_F(UpdateServerTest, StartupFailuresAreReportedAndEndTheServer) {
  const std::string busy_port = std::to_string(server_->http_port());
  const TempDir other_pki_dir;
  const auto other_pki = test_support::make_localhost_pki(other_pki_dir.path());
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string message;
  } cases[] = {
      {{"--folder", folder(), "--cert", pki_.cert_file},
       2,
       "update-server: --cert and --key are required\nTry 'update-server --help'.\n"},
      {{"--cert", pki_.cert_file, "--key", pki_.key_file},
       2,
       "update-server: --folder is required\nTry 'update-server --help'.\n"},
      {{"--folder", folder(), "--verbose"},
       2,
       "update-server: unknown option \"--verbose\"\nTry 'update-server --help'.\n"},
      {{"--folder", folder(), "--http-port=65536"},
       2,
       "update-server: --http-port needs a port number from 0 to 65535, not \"65536\"\n"
       "Try 'update-server --help'.\n"},
      {{"--folder", folder(), "--connections-per-address", "-1"},
       2,
       "update-server: --connections-per-address needs a number from 0 to 1000000, not \"-1\"\n"
       "Try 'update-server --help'.\n"},
      {{"--folder", folder(), "--ipv6-prefix-length", "129"},
       2,
       "update-server: --ipv6-prefix-length needs a number of bits from 1 to 128, not \"129\"\n"
       "Try 'update-server --help'.\n"},
      {{"--folder", folder(), "--max-connections", "0"},
       2,
       "update-server: --max-connections needs a number from 1 to 1000000, not \"0\"\n"
       "Try 'update-server --help'.\n"},
      {{"--folder", folder(), "--read-timeout", "0"},
       2,
       "update-server: --read-timeout needs a number of seconds from 1 to 3600, not \"0\"\n"
       "Try 'update-server --help'.\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key"},
       2,
       "update-server: --key needs a value\nTry 'update-server --help'.\n"},
      {{"--folder", root_ / "secret.txt", "--cert", pki_.cert_file, "--key", pki_.key_file},
       1,
       "update-server: release folder \"" + root_ / "secret.txt" + "\" is not a directory\n"},
      {{"--folder", folder(), "--cert", pki_.key_file, "--key", pki_.key_file},
       1,
       "update-server: the certificate \"" + pki_.key_file + "\" holds no PEM certificate\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", pki_.cert_file},
       1,
       "update-server: the key \"" + pki_.cert_file +
           "\" holds no PEM private key (or one with a passphrase)\n"},
      {{"--folder", folder(), "--cert", root_ / "missing.pem", "--key", pki_.key_file},
       1,
       "update-server: cannot read the certificate \"" + root_ / "missing.pem" +
           "\": No such file or directory\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", root_ / "missing.key"},
       1,
       "update-server: cannot read the key \"" + root_ / "missing.key" +
           "\": No such file or directory\n"},
      {{"--folder", folder(), "--cert", pki_.key_file, "--key", pki_.cert_file},
       1,
       "update-server: the certificate and the key are swapped: --cert \"" + pki_.key_file +
           "\" is a key, --key \"" + pki_.cert_file + "\" a certificate\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", other_pki.key_file},
       1,
       "update-server: the key \"" + other_pki.key_file + "\" does not match the certificate \"" +
           pki_.cert_file + "\": they are not one pair\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", pki_.key_file, "--tls-groups",
        "X25519:P-999"},
       1,
       "update-server: --tls-groups \"X25519:P-999\" is not a list of key-exchange groups that "
       "OpenSSL knows, each named once and joined by \":\", such as \"X25519:P-256:P-384\"\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", pki_.key_file, "--tls-groups="},
       1,
       "update-server: --tls-groups \"\" is not a list of key-exchange groups that "
       "OpenSSL knows, each named once and joined by \":\", such as \"X25519:P-256:P-384\"\n"},
      {{"--folder", folder(), "--cert", pki_.cert_file, "--key", pki_.key_file, "--https-port", "0",
        "--http-port", busy_port},
       1,
       "update-server: cannot listen on 127.0.0.1:" + busy_port + ": Address already in use\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.message);
    const auto result = run_update_server(row.args);
    EXPECT_EQ(result.exit_status, row.exit_status);
    EXPECT_EQ(result.err, row.message);
    EXPECT_EQ(result.out, "");
  }
}

// At its start the server names what it offers each platform, and warns when that is nothing.
TEST_F(UpdateServerTest, NamesTheReleaseOfEachPlatformAtItsStart) {
  // The server prints the resolved path, so links in the path of the temporary folder are resolved
  // here as well.
  const std::string serving =
      "update-server: serving " + std::filesystem::canonical(root_.path()).string();
  struct Row {
    const char* name;
    std::map<std::string, std::string> files;  // below the folder
    std::string folder;                        // below root_
    std::vector<std::string> lines;            // after "serving <folder>"
  };
  const std::string none_warning =
      "update-server: warning: no release for any platform: every check will be answered "
      "\"no update\"; a launcher belongs at <folder>/<os>/launcher";
  // macOS is expected before Linux in each row, whatever order the files are listed in. A missing
  // signature is mentioned in the line of its platform, while the warning comes only when no
  // platform has a release. In the last row the launcher lies one level too high, and the warning
  // gets a question about that.
  const Row rows[] = {
      {"both platforms, one signed",
       {{"macos/launcher", "12345"}, {"macos/launcher.minisig", "s"}, {"linux/launcher", "1"}},
       "both",
       {"update-server: macos: macos/launcher, 5 bytes, with macos/launcher.minisig",
        "update-server: linux: linux/launcher, 1 bytes, without linux/launcher.minisig"}},
      {"one platform",
       {{"linux/launcher", "12"}},
       "one",
       {"update-server: macos: no release (no file macos/launcher)",
        "update-server: linux: linux/launcher, 2 bytes, without linux/launcher.minisig"}},
      {"an empty folder",
       {},
       "empty",
       {"update-server: macos: no release (no file macos/launcher)",
        "update-server: linux: no release (no file linux/launcher)", none_warning}},
      {"a platform's folder given in place of the release folder",
       {{"launcher", "1"}, {"launcher.minisig", "s"}},
       "linux",
       {"update-server: macos: no release (no file macos/launcher)",
        "update-server: linux: no release (no file linux/launcher)",
        none_warning + " (this folder holds a launcher of its own: is it a platform's folder?)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = root_ / row.folder;
    std::filesystem::create_directories(dir);
    for (const auto& [path, contents] : row.files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
      test_support::write_file(dir + "/" + path, contents);
    }
    // Runs beside the server from SetUp, on ports of its own, and ends with the row.
    UpdateServerProcess server(
        {.folder = dir, .cert_file = pki_.cert_file, .key_file = pki_.key_file});
    std::vector<std::string> lines = server.server_lines();
    // One line for the folder, the row's own lines and at least two more. The assertion also
    // guards the slice below, which would otherwise reach past the end.
    ASSERT_GE(lines.size(), 1u + row.lines.size() + 2);
    EXPECT_EQ(lines[0], serving + "/" + row.folder);
    // Only the row's part of the output is compared, as the lines after it are not part of what
    // the row describes.
    EXPECT_EQ(std::vector(lines.begin() + 1,
                          lines.begin() + 1 + static_cast<std::ptrdiff_t>(row.lines.size())),
              row.lines);
  }
}

TEST(UpdateServerHelpTest, DescribesEveryOption) {
  const auto result = run_update_server({"--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  for (const char* option :
       {"--folder DIR", "--cert FILE", "--key FILE", "--bind ADDRESS", "--https-port PORT",
        "--http-port PORT", "--public-url URL", "--read-timeout SEC", "--connections-per-address N",
        "--ipv6-prefix-length BITS", "--max-connections N", "POST /update-check.php",
        "GET  /releases/<path>"}) {
    EXPECT_THAT(result.out, HasSubstr(option));
  }
}

}  // namespace
