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
      // The user part ends at the URL's last @, whatever the password holds: an @ in the
      // path or the query cannot be told from one in a password, so it goes too.
      {R"(Error(Failed, "http://a:b@host/path@x?q=u:v@w"))", {}, R"(Error(Failed, "http://w"))"},
      {"http://user:p@ss@proxy:3128 and socks5h://name@[::1]:1080",
       {},
       "http://proxy:3128 and socks5h://[::1]:1080"},
      {"Unsupported proxy syntax in 'http://alice:S3c/retPW@127.0.0.1:3128'",
       {},
       "Unsupported proxy syntax in 'http://127.0.0.1:3128'"},
      {"http://alice:a/b#c@d?e@127.0.0.1:3128/x", {}, "http://127.0.0.1:3128/x"},
      {"socks5h://alice:?#/@[::1]:1080", {}, "socks5h://[::1]:1080"},
      // An @ after the URL's end, a space or a quote, is left alone.
      {"https://localhost:8443/a mail me@localhost",
       {},
       "https://localhost:8443/a mail me@localhost"},
      // Proxy strings without a scheme are known by their variables.
      {"Unsupported proxy syntax in 'user:secret@[zz'",
       {"user:secret@[zz"},
       "Unsupported proxy syntax in '[zz'"},
      {"first user:secret@proxy, then user:secret@proxy again",
       {"user:secret@proxy:3128"},
       "first proxy, then proxy again"},
      // A proxy password with the characters that end a URL's authority.
      {"Unsupported proxy syntax in 'alice:p/a?s#s@w@rd@[zz'",
       {"alice:p/a?s#s@w@rd@[zz"},
       "Unsupported proxy syntax in '[zz'"},
      // A "://" in a password is no scheme's end, with the proxy string known or not.
      {"Unsupported proxy syntax in 'user:s3cr3t://@proxy:3128'",
       {"user:s3cr3t://@proxy:3128"},
       "Unsupported proxy syntax in 'proxy:3128'"},
      {"Unsupported proxy syntax in 'user:s3cr3t://@proxy:3128'",
       {},
       "Unsupported proxy syntax in 'proxy:3128'"},
      {"http://user:s3cr3t://@proxy:3128", {}, "http://proxy:3128"},
      // No scheme: a user name that is none, before a password that begins with "//".
      {"Unsupported proxy syntax in '\x9b\x08://@proxy'",
       {"\x9b\x08://@proxy"},
       "Unsupported proxy syntax in 'proxy'"},
      {"(https://alice:secret@proxy:3128)", {}, "(https://proxy:3128)"},
      // A proxy string's scheme begins it: letters before "://" at the end of a user name
      // are none.
      {"Unsupported proxy syntax in '[x]I://@'", {"[x]I://@"}, "Unsupported proxy syntax in ''"},
      {"no credentials here", {"http://proxy:3128", ""}, "no credentials here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_credentials(c.text, c.proxies), c.shown);
  }
}

}  // namespace
