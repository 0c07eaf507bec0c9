#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_times.h"

namespace update_server {

/// The time as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(platform::FileTime time);

/// The present time as an HTTP date, for the Date field of an answer. The text is made once a
/// second on each thread.
const std::string& http_date_now();

/// The seconds since the epoch that an HTTP date gives, in any of its three forms: IMF-fixdate
/// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94
/// 08:49:37 GMT") and asctime's ("Sun Nov  6 08:49:37 1994"); nothing for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace update_server
