/*
 * Maps a status to its reason phrase; 400 has no case of its own and takes the default, as does
 * any status not listed.
 */
#include "server/http/status_text.h"

namespace update_server {

std::string_view status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

}  // namespace update_server
