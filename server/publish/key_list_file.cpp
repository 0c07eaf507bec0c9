/*
 * Turns the text of a key list into an ordered KeyList and words keys for messages. parse_key_list
 * splits the text into lines and add_keys splits each line into keys, appending to one shared
 * vector, so a key's position across the whole text gives its generation. read_key_list_file keeps
 * the text as read beside the parsed keys.
 */
#include "server/publish/key_list_file.h"

#include <algorithm>
#include <vector>

#include "base/quoted.h"
#include "base/small_file.h"
#include "server/publish/publish_io.h"
#include "shared/minisign/key_id.h"

namespace update_server {
namespace {

using Unexpected = std::unexpected<std::string>;

constexpr std::string_view blanks = " \t";

bool is_comment(std::string_view line) {
  return line.starts_with('#') || line.starts_with("untrusted comment:");
}

// The keys of one line, after those of the lines before it.
std::expected<void, std::string> add_keys(std::string_view line, std::size_t number,
                                          std::vector<shared::minisign::PublicKey>& keys) {
  for (std::size_t start = line.find_first_not_of(blanks); start != std::string_view::npos;
       start = line.find_first_not_of(blanks, start)) {
    // The last key on a line has no blank after it, so the search gives npos and min turns that
    // into the line's length.
    const std::size_t end = std::min(line.find_first_of(blanks, start), line.size());
    auto key = shared::minisign::PublicKey::parse(line.substr(start, end - start));
    if (!key) {
      return Unexpected("line " + std::to_string(number) + ", key " +
                        std::to_string(keys.size() + 1) + ": " + key.error().describe());
    }
    keys.push_back(*key);
    start = end;
  }
  return {};
}

}  // namespace

std::expected<shared::minisign::KeyList, std::string> parse_key_list(std::string_view text) {
  std::vector<shared::minisign::PublicKey> keys;
  std::size_t number = 0;
  // Stepping past the newline also ends the loop when the last line has none: for "A\nB", start
  // goes 0, 2, 4, and 4 is beyond the size of 3.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before comments are passed over, so that errors give the line as an editor shows it.
    ++number;
    // Lines may end in CRLF. The carriage return is not among the blanks and would otherwise
    // become part of the last key.
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (is_comment(line))
      continue;
    if (auto added = add_keys(line, number, keys); !added)
      return Unexpected(added.error());
  }
  auto list = shared::minisign::KeyList::of(std::move(keys));
  if (!list)
    return Unexpected(list.error().describe());
  return std::move(*list);
}

std::expected<KeyListFile, std::string> read_key_list_file(const std::string& path) {
  auto text = shared::read_small_file(path, small_file_limit);
  if (!text)
    return Unexpected(io_failure("key list " + shared::quoted(path), text.error()));
  auto keys = parse_key_list(*text);
  if (!keys)
    return Unexpected("key list " + shared::quoted(path) + ": " + keys.error());
  return KeyListFile{std::move(*keys), std::move(*text)};
}

std::string key_name(const shared::minisign::PublicKey& key) {
  return "key " + shared::minisign::key_id_text(key.key_id);
}

std::string key_list_text(const shared::minisign::KeyList& keys) {
  std::string text;
  // Generations count from 1, so the key at index 0 is generation 1.
  for (std::size_t i = 0; i < keys.keys().size(); ++i) {
    if (i > 0)
      text += ", ";
    text += "generation " + std::to_string(i + 1) + ": " + key_name(keys.keys()[i]);
  }
  return text;
}

}  // namespace update_server
