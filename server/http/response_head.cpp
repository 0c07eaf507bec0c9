/*
 * Writes a short answer's head by two routes: as text appended to a caller's string, or as fields
 * set on an httplib answer. The text route stops at the empty line after the fields; the caller
 * sends the body itself, whose size Content-Length has already given. Both routes take the cache
 * policy and the date from the same helpers, so an answer reads the same whichever way it leaves.
 */
#include "server/http/response_head.h"

#include <charconv>

#include "server/http/cache_policy.h"
#include "server/http/http_date.h"
#include "server/http/status_text.h"

namespace update_server {
namespace {

void append_number(std::string& out, std::uint64_t number) {
  // Twenty digits hold the largest 64-bit number, 18446744073709551615, so to_chars has room for
  // any value and its error code is not looked at.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

}  // namespace

void append_short_response_head(std::string& out, const ShortResponse& response,
                                const Persistence& persistence) {
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(response.status));
  out += ' ';
  out += status_text(response.status);
  out += "\r\nCache-Control: ";
  out += uncached;
  out += "\r\n";
  if (persistence.close)
    out += "Connection: close\r\n";
  out += "Content-Length: ";
  append_number(out, response.body.size());
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\nDate: ";
  out += http_date_now();
  out += "\r\n";
  if (!persistence.close) {
    out += "Keep-Alive: timeout=";
    append_number(out, static_cast<std::uint64_t>(persistence.idle_timeout.count()));
    out += ", max=";
    append_number(out, persistence.max_requests);
    out += "\r\n";
  }
  out += "\r\n";
}

void set_short_response(httplib::Response& answer, const ShortResponse& response) {
  answer.set_header("Date", http_date_now());
  answer.set_header("Cache-Control", std::string(uncached));
  // A successful answer's status is httplib's to choose: 200, or 206 for the ranges asked.
  if (response.status != 200)
    answer.status = response.status;
  answer.set_content(response.body, std::string(response.content_type));
}

}  // namespace update_server
