#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

namespace update_server {

/// One line describing a request and its answer: time, scheme, client, method, target, status
/// and a note on what was answered (the body of a short answer, the size of a file).
std::string request_log_line(std::string_view scheme, const httplib::Request& request,
                             const httplib::Response& response, std::string_view note);

/// Writes the line and a line feed to standard error in one piece.
void write_log_line(std::string_view line);

}  // namespace update_server
