/*
 * Turns HTTP requests into update answers and release file downloads, and leaves one log line per
 * request. install_routes binds URL patterns to the handlers: a posted check is parsed, looked up
 * in the release folder and encoded as JSON, while a download is streamed from an open descriptor.
 * Handlers leave a description of their answer in the thread-local answer_note, which the logger
 * takes once httplib is done with the request. Refusals go through refuse, so each carries a
 * one-line text reason.
 */
#include "routes.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "posted_request.h"
#include "request_log.h"
#include "shared/quoted.h"
#include "update_answer.h"

namespace update_server {
namespace {

// The fallback endpoint ends in "/", so its check arrives as //update-check.php.
constexpr const char* check_pattern = R"(//?update-check\.php)";
// The capture group is the path below /releases/ that serve_file reads as matches[1]; it may be
// empty or contain further slashes.
constexpr const char* releases_pattern = R"(/releases/(.*))";

// What the log line says was answered. httplib may gzip a body before its logger runs, so the
// text is kept here; a request is handled and logged on one thread, start to end.
thread_local std::string answer_note;

// Sets the body and the log note together so that the two agree. The note drops one trailing line
// feed and is quoted, which keeps the log entry on one line.
void answer_with(httplib::Response& response, const std::string& body,
                 const std::string& content_type) {
  std::string_view text = body;
  if (text.ends_with('\n'))
    text.remove_suffix(1);
  answer_note = shared::quoted(text);
  response.set_content(body, content_type);
}

void refuse(httplib::Response& response, int status, const std::string& reason) {
  response.status = status;
  answer_with(response, reason + "\n", "text/plain; charset=utf-8");
}

// HTTP requires a 405 answer to name the permitted methods in an Allow header.
void refuse_method(httplib::Response& response, const char* allowed) {
  response.set_header("Allow", allowed);
  refuse(response, 405, std::string("method not allowed here; allowed: ") + allowed);
}

constexpr std::array<std::string_view, 7> known_methods = {"GET",   "HEAD",   "POST",   "PUT",
                                                           "PATCH", "DELETE", "OPTIONS"};

// Supplies the text for errors that httplib raised itself, where no handler has written a reason.
// The method is examined only for statuses without a case of their own, so an unknown method on an
// unknown path that ended as 404 is still reported as a missing path.
std::string reason_for_status(const httplib::Request& request, int status) {
  switch (status) {
    case 404:
      return "no such path: " + shared::quoted(request.path);
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      if (std::ranges::find(known_methods, request.method) == known_methods.end()) {
        return "method not supported: " + shared::quoted(request.method);
      }
      return "bad request";
  }
}

// A Host header goes back to the client inside the answer, so only plain host text is used.
bool is_host_text(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

/// Where this request reached the server: the answer's files come from the same place.
std::string base_url(const Site& site, const httplib::Request& request) {
  if (site.public_url)
    return *site.public_url;
  // A missing Host header reads as an empty string, which is_host_text rejects, so it takes the
  // same fallback as one with unexpected characters.
  std::string host = request.get_header_value("Host");
  if (!is_host_text(host)) {
    const bool ipv6 = request.local_addr.find(':') != std::string::npos;
    // An IPv6 address needs brackets to keep its colons apart from the port: ::1 on port 8080
    // becomes [::1]:8080.
    host = (ipv6 ? "[" + request.local_addr + "]" : request.local_addr) + ":" +
           std::to_string(request.local_port);
  }
  return site.scheme + "://" + host;
}

void answer_check(const Site& site, const httplib::Request& request, httplib::Response& response) {
  // A body that does not parse is the client's error, 400; a release folder that cannot answer is
  // the server's, 500.
  const auto posted = parse_posted_request(request.body);
  if (!posted)
    return refuse(response, 400, "invalid update request: " + posted.error());
  const auto answer = answer_update_check(*site.folder, *posted, base_url(site, request));
  if (!answer)
    return refuse(response, 500, "release folder: " + answer.error());
  answer_with(response, encode_update_answer(*answer), "application/json");
}

int status_for(Refusal::Reason reason) {
  switch (reason) {
    case Refusal::Reason::InvalidPath:
      return 400;
    case Refusal::Reason::Outside:
      return 403;
    case Refusal::Reason::NotFound:
      return 404;
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new reason lacks a case.
  return 404;
}

void serve_file(const Site& site, const httplib::Request& request, httplib::Response& response) {
  auto opened = site.folder->open_file(request.matches[1].str());
  if (!opened)
    return refuse(response, status_for(opened.error().reason), opened.error().text);
  const auto size = shared::sys::file_size(*opened);
  if (!size)
    return refuse(response, 500, "release file size: " + size.error().describe());
  // The body never passes through answer_with, so the note is set here. It gives the size of the
  // whole file, even when the request asks for a range or is a HEAD.
  answer_note = std::to_string(*size) + " bytes";
  // httplib calls the provider after this function has returned, so the lambda shares ownership of
  // the descriptor to keep it open until then. The shared pointer also makes the lambda copyable,
  // as std::function demands.
  const auto file = std::make_shared<shared::sys::FileDescriptor>(std::move(*opened));
  response.set_content_provider(
      *size, "application/octet-stream",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 65536> buffer;
        // Each call sends at most 64 KiB, and httplib calls again with a later offset until the
        // length is met: 150000 bytes go out as 65536, 65536 and 18928 when the reads are full.
        // pread takes the offset directly, so ranges need no seek.
        const ssize_t n = ::pread(file->get(), buffer.data(), std::min(length, buffer.size()),
                                  static_cast<off_t>(offset));
        // A file that shrank or cannot be read ends the connection: the client sees a short body.
        if (n <= 0)
          return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      });
}

}  // namespace

// The handlers keep a reference to site, so it must outlive the server's use of them.
void install_routes(httplib::Server& server, const Site& site) {
  // Update checks are small; anything bigger is not one.
  server.set_payload_max_length(64 * 1024);

  server.Post(check_pattern, [&site](const httplib::Request& request, httplib::Response& response) {
    answer_check(site, request, response);
  });
  // httplib also routes HEAD through the Get handlers, so this covers both.
  server.Get(releases_pattern,
             [&site](const httplib::Request& request, httplib::Response& response) {
               serve_file(site, request, response);
             });

  // httplib matches patterns per method, so without these handlers a wrong method on a known path
  // would be answered as a missing path instead of 405.
  const auto only_post = [](const httplib::Request&, httplib::Response& response) {
    refuse_method(response, "POST");
  };
  server.Get(check_pattern, only_post);
  server.Put(check_pattern, only_post);
  server.Patch(check_pattern, only_post);
  server.Delete(check_pattern, only_post);
  server.Options(check_pattern, only_post);

  const auto only_get = [](const httplib::Request&, httplib::Response& response) {
    refuse_method(response, "GET, HEAD");
  };
  server.Post(releases_pattern, only_get);
  server.Put(releases_pattern, only_get);
  server.Patch(releases_pattern, only_get);
  server.Delete(releases_pattern, only_get);
  server.Options(releases_pattern, only_get);

  server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
    // httplib runs this for refusals made by the handlers too; their body is already set and must
    // stay. A streamed answer has an empty body but a nonzero content length, hence the second
    // test.
    if (response.body.empty() && response.content_length_ == 0) {
      refuse(response, response.status, reason_for_status(request, response.status));
    }
  });
  // Taking the note also clears it; otherwise a later request on the same thread that sets none
  // would be logged with this one's.
  server.set_logger([&site](const httplib::Request& request, const httplib::Response& response) {
    write_log_line(
        request_log_line(site.scheme, request, response, std::exchange(answer_note, {})));
  });
}

}  // namespace update_server
