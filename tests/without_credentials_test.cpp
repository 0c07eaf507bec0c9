#include "shared/http/without_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shared::http::without_credentials;

TEST(WithoutCredentials, UserNamesAndPasswordsAreTakenOutOfShownText) {
  struct Case {
    std::string text;
    std::vector<std::string> proxies;
    std::string shown;
  };
  const Case cases[] = {
      {"Unsupported proxy scheme for 'ftp://user:secret@127.0.0.1:1'",
       {},
       "Unsupported proxy scheme for 'ftp://127.0.0.1:1'"},
      {R"(Error(Failed, "http://a:b@host/path@x?q=u:v@w"))",
       {},
       R"(Error(Failed, "http://host/path@x?q=u:v@w"))"},
      // A password with an @ in it: the authority ends at its last @.
      {"http://user:p@ss@proxy:3128 and socks5h://name@[::1]:1080",
       {},
       "http://proxy:3128 and socks5h://[::1]:1080"},
      // Only the authority counts: an @ in the path or after a space is left alone.
      {"https://localhost:8443/a@b mail me@example.com",
       {},
       "https://localhost:8443/a@b mail me@example.com"},
      // Proxy strings without a scheme are known by their variables.
      {"Unsupported proxy syntax in 'user:secret@[zz'",
       {"user:secret@[zz"},
       "Unsupported proxy syntax in '[zz'"},
      {"first user:secret@proxy, then user:secret@proxy again",
       {"user:secret@proxy:3128"},
       "first proxy, then proxy again"},
      {"no credentials here", {"http://proxy:3128", ""}, "no credentials here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_credentials(c.text, c.proxies), c.shown);
  }
}

}  // namespace
