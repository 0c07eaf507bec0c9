#include "shared/http/without_credentials.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace shared::http {
namespace {

// Where the URL that starts at from ends: at the end of the quoted word. Its user part may
// hold any character but these, "/", "?", "#" and "@" included, so the host can only be told
// from it by coming after its last "@".
std::size_t url_end(std::string_view text, std::size_t from) {
  const auto end = text.find_first_of("'\"` \t\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

// Where the word that holds at begins: after the last character before it that ends a URL.
std::size_t word_start(std::string_view text, std::size_t at) {
  if (at == 0)
    return 0;
  const auto end = text.find_last_of("'\"` \t\r\n", at - 1);
  return end == std::string_view::npos ? 0 : end + 1;
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_character(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether the "://" at scheme_end ends a scheme: a letter and the letters, digits, "+", "-"
// and "." after it, with no ":" or "@" before them in their word. A user part may hold
// "://" too ("user:s3cr3t://@proxy").
bool ends_scheme(std::string_view text, std::size_t scheme_end) {
  const std::size_t start = word_start(text, scheme_end);
  std::size_t scheme = scheme_end;
  while (scheme > start && is_scheme_character(text[scheme - 1]))
    --scheme;
  return scheme < scheme_end && is_letter(text[scheme]) &&
         text.substr(start, scheme - start).find_first_of(":@") == std::string_view::npos;
}

// The "user:password" of a proxy string, with or without a scheme; empty when it has none.
// Its scheme, if it has one, begins it.
std::string_view userinfo(std::string_view proxy) {
  const auto scheme_end = proxy.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos && ends_scheme(proxy, scheme_end) &&
                          is_letter(proxy.front()) &&
                          std::ranges::all_of(proxy.substr(0, scheme_end), is_scheme_character);
  const std::size_t start = has_scheme ? scheme_end + 3 : 0;
  const std::string_view url = proxy.substr(start, url_end(proxy, start) - start);
  const auto at = url.rfind('@');
  return at == std::string_view::npos ? std::string_view() : url.substr(0, at);
}

void erase_all(std::string& text, std::string_view part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

}  // namespace

std::string without_credentials(std::string_view text, std::span<const std::string> proxies) {
  std::string result(text);
  for (const std::string& proxy : proxies) {
    if (const std::string_view user = userinfo(proxy); !user.empty())
      erase_all(result, std::string(user) + "@");
  }
  for (std::size_t from = 0;;) {
    const auto scheme_end = result.find("://", from);
    if (scheme_end == std::string::npos)
      break;
    // A "://" inside a user part: the user part starts with the word.
    const std::size_t start =
        ends_scheme(result, scheme_end) ? scheme_end + 3 : word_start(result, scheme_end);
    const std::string_view url =
        std::string_view(result).substr(start, url_end(result, start) - start);
    const auto at = url.rfind('@');
    if (at != std::string_view::npos)
      result.erase(start, at + 1);
    from = at != std::string_view::npos ? start : scheme_end + 3;
  }
  return result;
}

std::vector<std::string> proxy_variables() {
  std::vector<std::string> values;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name))
      values.emplace_back(value);
  }
  return values;
}

}  // namespace shared::http
