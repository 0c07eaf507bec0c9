#pragma once

// What a fuzz target states of its parser beyond not crashing. A broken statement is a
// finding: it is named on standard error and the run ends, leaving the input behind.
#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

[[noreturn]] inline void broken(const char* statement, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, statement);
  std::abort();
}

}  // namespace fuzz_support

#define FUZZ_CHECK(statement) \
  ((statement) ? (void)0 : fuzz_support::broken(#statement, __FILE__, __LINE__))
