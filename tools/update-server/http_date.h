#pragma once

#include <string>

#include "platform/file_times.h"

namespace update_server {

/// The time as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(platform::FileTime time);

}  // namespace update_server
