#pragma once

#include <httplib.h>

#include <optional>
#include <string>

namespace update_server {

/// Of a field that may come on many lines, the lines joined by commas, as one list; nothing
/// when it did not come.
std::optional<std::string> joined_field(const httplib::Request& request, const char* name);

/// A field that makes sense once only: nothing when it did not come, or came more than once.
std::optional<std::string> single_field(const httplib::Request& request, const char* name);

}  // namespace update_server
