#include "server/http/response_head.h"

#include "server/http/cache_policy.h"
#include "server/http/http_date.h"
#include "server/http/status_text.h"

namespace update_server {

std::string short_response_head(const ShortResponse& response, const Persistence& persistence) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  head += status_text(response.status);
  head += "\r\nCache-Control: ";
  head += uncached;
  head += "\r\n";
  if (persistence.close)
    head += "Connection: close\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  head += "Date: " + http_date_now() + "\r\n";
  if (!persistence.close) {
    head += "Keep-Alive: timeout=" + std::to_string(persistence.idle_timeout.count()) +
            ", max=" + std::to_string(persistence.max_requests) + "\r\n";
  }
  head += "\r\n";
  return head;
}

void set_short_response(httplib::Response& answer, const ShortResponse& response) {
  answer.set_header("Date", http_date_now());
  answer.set_header("Cache-Control", std::string(uncached));
  // A successful answer's status is httplib's to choose: 200, or 206 for the ranges asked.
  if (response.status != 200)
    answer.status = response.status;
  answer.set_content(response.body, response.content_type);
}

}  // namespace update_server
