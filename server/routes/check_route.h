#pragma once

#include <httplib.h>

#include <string_view>

#include "server/catalog/folder_watch.h"
#include "server/check/check_response.h"
#include "server/routes/request_context.h"
#include "server/routes/site.h"

namespace update_server {

/// Where a check reached the server: the Host it named (empty when none) and the address it
/// came in on, for the answer's URLs; and the client's address, for its share of a rollout.
struct CheckOrigin {
  std::string_view host;
  std::string_view local_ip;
  int local_port = -1;
  std::string_view client_ip;
};

/// The check's answer on this site, into the room's response: its files named at --public-url,
/// else at the scheme and host the check arrived at; from the view of the folder that folder
/// gives, or, without one, from the files themselves.
[[nodiscard]] CheckAnswered answer_check_body(const Site& site, CheckRoom& room,
                                              FolderWatch::Reader* folder, std::string_view body,
                                              const CheckOrigin& origin);

/// POST of the check's path through httplib: the body read (64 KiB at most), then answered.
void answer_check(const Site& site, RequestContext& context, const httplib::Request& request,
                  httplib::Response& response, const httplib::ContentReader& read_content);

/// Update checks are small; anything bigger is not one.
inline constexpr std::size_t max_check_body = 64 * 1024;

}  // namespace update_server
