/*
 * Turns the lists of URLs into lines of text, grouped by what happened to them, and writes that
 * text to a file.
 */
#include "server/publish/published_urls.h"

#include "server/folder/file_into_place.h"
#include "server/folder/release_layout.h"

namespace update_server {

std::string PublishedUrls::text() const {
  std::string text;
  const auto add = [&text](const char* what, const std::vector<std::string>& paths) {
    // An empty list adds no line, so with no changes the text is empty, and write_urls still
    // writes it.
    for (const std::string& path : paths)
      text += std::string(what) + " " + path + "\n";
  };
  add("added", added);
  add("changed", changed);
  add("retired", retired);
  add("removed", removed);
  return text;
}

std::string url_path(const std::string& relative_path) {
  return std::string(releases_path) + relative_path;
}

std::expected<void, std::string> write_urls(const std::string& path, const PublishedUrls& urls) {
  const std::string text = urls.text();
  return write_into_place(path, std::as_bytes(std::span(text)), 0644);
}

}  // namespace update_server
