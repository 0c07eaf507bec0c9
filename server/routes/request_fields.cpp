#include "server/routes/request_fields.h"

namespace update_server {

std::optional<std::string> joined_field(const httplib::Request& request, const char* name) {
  const std::size_t count = request.get_header_value_count(name);
  if (count == 0)
    return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0)
      joined += ',';
    joined += request.get_header_value(name, i);
  }
  return joined;
}

std::optional<std::string> single_field(const httplib::Request& request, const char* name) {
  if (request.get_header_value_count(name) != 1)
    return std::nullopt;
  return request.get_header_value(name);
}

}  // namespace update_server
