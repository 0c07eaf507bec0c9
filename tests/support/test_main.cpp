// The main of every test binary. Death tests run in the "threadsafe" style: the child starts
// this binary afresh and runs only its test up to the dying statement. A plain fork would copy
// the test servers' threads' locks (the allocator's among them) in whatever state they are,
// and a child that needs one of them hangs.
//
// The proxy environment variables that libcurl reads are removed first, so that a machine with
// a proxy set runs the tests as any other; the proxy tests give their proxies explicitly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
