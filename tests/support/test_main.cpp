// The main of every test binary. A child forked from a test process that runs other threads
// (the test servers') inherits their locks in whatever state they are, the allocator's among
// them, and hangs on one now and then. So death tests run in the "threadsafe" style, where the
// child starts this binary afresh and runs only its test up to the dying statement, and a fork
// made while other threads run ends the test binary at once, saying so, instead of hanging
// some rare time. Children are started with posix_spawn (test_support::run_process).
//
// The proxy environment variables that libcurl reads are removed first, so that a machine with
// a proxy set runs the tests as any other; the proxy tests give their proxies explicitly.
//
// A test that writes to a server which has just closed the connection gets EPIPE, as a test
// that looks at the write's result expects, rather than ending the whole binary by SIGPIPE.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace {

void refuse_fork_beside_threads() {
  // 0: the count is not known on this system.
  const std::size_t threads = testing::internal::GetThreadCount();
  if (threads <= 1)
    return;
  const std::string message = "fork() in a test process that runs " + std::to_string(threads) +
                              " threads: start the child with posix_spawn instead\n";
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::signal(SIGPIPE, SIG_IGN);
  ::pthread_atfork(refuse_fork_beside_threads, nullptr, nullptr);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
