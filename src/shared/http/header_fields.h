#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/http/http_client.h"
#include "shared/http/response_head.h"

/// Header fields as the client sends and receives them: names in lowercase.
namespace shared::http {

/// The first value of the field named name, or null.
const std::string* find_header(const Headers& headers, std::string_view name);

/// The header lines of one hop of the request to host, as curl is given them: ours replace
/// curl's own, in lowercase after `host`, with `accept`, `accept-encoding` and, for a POST,
/// `content-length` added.
std::vector<std::string> request_header_lines(const Request& request, const std::string& host);

}  // namespace shared::http
