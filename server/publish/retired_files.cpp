/*
 * Turns the record of retired files into a map from path to time and back, one line a path.
 * Reading is strict: one malformed line fails the whole read, so a damaged record is not mistaken
 * for a shorter one. A line feed ends an entry and is not escaped, so callers must keep paths that
 * contain one out of the map.
 */
#include "server/publish/retired_files.h"

#include <charconv>
#include <string_view>

#include "base/quoted.h"
#include "base/small_file.h"
#include "server/folder/file_into_place.h"

namespace update_server {
namespace {

// Far beyond the lines of five releases' folders and patches.
constexpr std::size_t record_limit = 4 << 20;

}  // namespace

std::expected<RetiredFiles, std::string> read_retired_files(const std::string& path) {
  RetiredFiles files;
  auto text = shared::read_small_file(path, record_limit);
  // No record yet is the normal state before the first prune that retires something.
  if (!text && text.error().kind() == shared::ErrorKind::NotFound)
    return files;
  if (!text)
    return std::unexpected("the record of retired files " + shared::quoted(path) + ": " +
                           text.error().reason());
  std::string_view rest = *text;
  for (int line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::int64_t seconds = 0;
    const auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), seconds);
    // The end is tested before *after is read, since the number may fill the line. "120 a b" gives
    // 120 and the path "a b": just the first space separates.
    if (error != std::errc{} || after == line.data() + line.size() || *after != ' ' ||
        after + 1 == line.data() + line.size()) {
      return std::unexpected("the record of retired files " + shared::quoted(path) + ": line " +
                             std::to_string(line_number) + " is not \"<seconds> <path>\"");
    }
    // When a path occurs twice, the later line wins.
    files.insert_or_assign(std::string(after + 1, line.data() + line.size()), seconds);
  }
  return files;
}

std::expected<void, std::string> write_retired_files(const std::string& path,
                                                     const RetiredFiles& files) {
  std::string text;
  for (const auto& [name, seconds] : files)
    text += std::to_string(seconds) + " " + name + "\n";
  return write_into_place(path, std::as_bytes(std::span(text)), 0644);
}

}  // namespace update_server
