// Part of every test program: before main, while the process has one thread, the proxy
// environment variables that libcurl reads are removed, so that a machine with a proxy set
// runs the tests as any other. The proxy tests give their proxies explicitly.
#include <cstdlib>
#include <initializer_list>

namespace {

const bool removed = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  return true;
}();

}  // namespace
