#pragma once

#include <string_view>

namespace update_server {

/// The reason phrase of a status line, for the statuses this server writes itself; the same
/// words httplib uses for the others.
std::string_view status_text(int status);

}  // namespace update_server
