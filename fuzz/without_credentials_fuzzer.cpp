// A URL or a proxy string with a user name and a password, amid other text: the text shown
// never holds the password, whatever characters it is made of, unless the text around the
// URL holds it too.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shared/http/without_credentials.h"

namespace {

// The characters that end a quoted URL in a message, which its parts cannot hold.
constexpr std::string_view url_ends = "'\"` \t\r\n";

std::string without(std::string text, std::string_view characters) {
  std::erase_if(text, [&](char c) { return characters.find(c) != std::string_view::npos; });
  return text;
}

bool could_be_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text.front()) && std::ranges::all_of(text, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool with_scheme = input.ConsumeBool();
  const bool proxy_known = input.ConsumeBool();
  const std::string scheme = without(input.ConsumeRandomLengthString(16), url_ends);
  const std::string user =
      without(input.ConsumeRandomLengthString(32), std::string(url_ends) + ":");
  const std::string password = without(input.ConsumeRandomLengthString(32), url_ends);
  const std::string host =
      without(input.ConsumeRandomLengthString(32), std::string(url_ends) + "@");
  // Text around it without user parts of its own, whose taking out could join pieces of it
  // into the password.
  const std::string before = without(input.ConsumeRandomLengthString(64), "@");
  const std::string after = without(input.ConsumeRemainingBytesAsString(), "@");
  // A scheme is a scheme's characters: "t://" as one would make the URL another one.
  if (password.empty() || (with_scheme && !could_be_scheme(scheme)))
    return 0;

  const std::string prefix = with_scheme ? scheme + "://" : "";
  const std::string url = prefix + user + ":" + password + "@" + host;
  // The URL ends where its quote does.
  const std::string text = before + "'" + url + "'" + after;
  const std::vector<std::string> proxies =
      proxy_known ? std::vector<std::string>{url} : std::vector<std::string>{};
  if ((before + "'" + prefix + host + "'" + after).find(password) != std::string::npos ||
      (with_scheme && scheme.find(password) != std::string::npos) ||
      user.find(password) != std::string::npos)
    return 0;
  // A proxy string without a scheme is known only by its variable; one whose user name could
  // be a scheme, before a password that begins with "//", is a URL of that scheme.
  if (!with_scheme && (!proxy_known || (password.starts_with("//") && could_be_scheme(user))))
    return 0;
  FUZZ_CHECK(shared::http::without_credentials(text, proxies).find(password) == std::string::npos);
  return 0;
}
