/*
 * Converts between epoch seconds and HTTP date text. For parsing, each of the three forms has a
 * function that walks the text with its own DateReader, gives up at the first piece that does not
 * fit, and passes the numbers to seconds_of, which checks the day and counts the seconds.
 * Formatting goes through gmtime_r and the same name tables, and http_date_now keeps its result
 * per thread.
 */
#include "server/http/http_date.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace update_server {
namespace {

// The order is that of tm_wday, Sunday being 0, as http_date indexes the table with it; months
// likewise follows tm_mon, January being 0.
constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// Reads a date piece by piece from the front of a text.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  // Consumes the text only on a match. name relies on this to try one entry after another at the
  // same place.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected))
      return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  /// Exactly count digits (or, with a leading space allowed, a space and count - 1 digits).
  std::optional<int> number(std::size_t count, bool space_padded = false) {
    if (rest_.size() < count)
      return std::nullopt;
    std::string_view digits = rest_.substr(0, count);
    if (space_padded && digits.front() == ' ')
      digits.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops quietly at the first other character and takes a minus sign, so "1a" is
    // caught by the end check and "-5" by the sign check.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' ||
        digits.front() == '-')
      return std::nullopt;
    // Drops count characters, not digits.size(), so that a padding space goes too.
    rest_.remove_prefix(count);
    return value;
  }
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i]))
        return static_cast<int>(i);
    }
    // A found name may have index 0, so callers must test the optional, not the number.
    return std::nullopt;
  }
  /// "HH:MM:SS".
  std::optional<int> time_of_day() {
    const auto hour = number(2);
    if (!hour || !literal(":"))
      return std::nullopt;
    const auto minute = number(2);
    if (!minute || !literal(":"))
      return std::nullopt;
    const auto second = number(2);
    // 60: a leap second, which the epoch's count does not have.
    if (!second || *hour > 23 || *minute > 59 || *second > 60)
      return std::nullopt;
    // 08:49:37 gives 28800 + 2940 + 37 = 31777; 23:59:60 counts as 23:59:59.
    return *hour * 3600 + *minute * 60 + std::min(*second, 59);
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

/// Days from 1970-01-01 to the date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // The fraction gives the days before the month, counted from March: April (1) 31, November (8)
  // 245. 6 November is thus day 250.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years, 146097 days. 1994-11-06 has era 4 and day of era 144155: 584388 + 144155
  // - 719468 = 9075.
  return era * 146097 + day_of_era - 719468;
}

// The month counts from 0, as name returns it, so February is 1. 29 February passes in 2000 but
// not in 1900.
bool valid_day(int year, int month, int day) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day >= 1 && day <= lengths[month] + (month == 1 && leap);
}

std::optional<std::int64_t> seconds_of(int year, int month, int day, int time_of_day) {
  if (!valid_day(year, month, day))
    return std::nullopt;
  // days_from_civil counts months from 1, hence the + 1. 9075 days and 31777 seconds give
  // 784111777.
  return days_from_civil(year, month + 1, day) * 86400 + time_of_day;
}

std::optional<std::int64_t> imf_fixdate(std::string_view text) {
  DateReader reader(text);
  // The weekday must be a known name but is not compared with the date. "Sunday" matches "Sun"
  // here and then fails at the comma, which leaves it to rfc850_date.
  if (!reader.name(days) || !reader.literal(", "))
    return std::nullopt;
  const auto day = reader.number(2);
  if (!day || !reader.literal(" "))
    return std::nullopt;
  const auto month = reader.name(months);
  if (!month || !reader.literal(" "))
    return std::nullopt;
  const auto year = reader.number(4);
  if (!year || !reader.literal(" "))
    return std::nullopt;
  const auto time = reader.time_of_day();
  if (!time || !reader.literal(" GMT") || !reader.done())
    return std::nullopt;
  return seconds_of(*year, *month, *day, *time);
}

std::optional<std::int64_t> rfc850_date(std::string_view text) {
  DateReader reader(text);
  if (!reader.name(long_days) || !reader.literal(", "))
    return std::nullopt;
  const auto day = reader.number(2);
  if (!day || !reader.literal("-"))
    return std::nullopt;
  const auto month = reader.name(months);
  if (!month || !reader.literal("-"))
    return std::nullopt;
  const auto year = reader.number(2);
  if (!year || !reader.literal(" "))
    return std::nullopt;
  const auto time = reader.time_of_day();
  if (!time || !reader.literal(" GMT") || !reader.done())
    return std::nullopt;
  // A two-digit year: the one nearest the present within the century of the year 2000,
  // which leaves every date a client could send from its cache in the past.
  const int full_year = *year < 70 ? 2000 + *year : 1900 + *year;
  return seconds_of(full_year, *month, *day, *time);
}

std::optional<std::int64_t> asctime_date(std::string_view text) {
  DateReader reader(text);
  if (!reader.name(days) || !reader.literal(" "))
    return std::nullopt;
  const auto month = reader.name(months);
  if (!month || !reader.literal(" "))
    return std::nullopt;
  // In "Nov  6" the literal above took one space; the second is the padding of the day.
  const auto day = reader.number(2, true);
  if (!day || !reader.literal(" "))
    return std::nullopt;
  const auto time = reader.time_of_day();
  if (!time || !reader.literal(" "))
    return std::nullopt;
  const auto year = reader.number(4);
  if (!year || !reader.done())
    return std::nullopt;
  // This form names no zone; its time is counted as UTC like the others.
  return seconds_of(*year, *month, *day, *time);
}

}  // namespace

// Nanoseconds are dropped. The names come from the tables, whose entries are whole string
// literals, so data() ends in a null as %s needs.
std::string http_date(platform::FileTime time) {
  const std::time_t seconds = static_cast<std::time_t>(time.seconds);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                days[static_cast<std::size_t>(parts.tm_wday)].data(), parts.tm_mday,
                months[static_cast<std::size_t>(parts.tm_mon)].data(), parts.tm_year + 1900,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The reference is to the calling thread's own text, so no lock is needed; a later call on that
// thread may overwrite it, so copy it to keep it.
const std::string& http_date_now() {
  thread_local std::int64_t formatted = -1;
  thread_local std::string text;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now != formatted) {
    text = http_date({now, 0});
    formatted = now;
  }
  return text;
}

// A text fits at most one form, so the order of the attempts does not change the result.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (auto seconds = imf_fixdate(text))
    return seconds;
  if (auto seconds = rfc850_date(text))
    return seconds;
  return asctime_date(text);
}

}  // namespace update_server
