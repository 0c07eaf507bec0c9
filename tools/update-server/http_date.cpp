/*
 * Turns a file time's whole seconds into an HTTP date in GMT, taking the day and month names from
 * its own tables.
 */
#include "http_date.h"

#include <cstdio>
#include <ctime>

namespace update_server {

std::string http_date(platform::FileTime time) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(time.seconds);
  std::tm parts{};
  // Fills the caller's own struct, so threads can format dates at the same time.
  gmtime_r(&seconds, &parts);
  char text[40];
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, so both index the tables
  // directly.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace update_server
