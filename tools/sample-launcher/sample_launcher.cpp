// A stand-in for a real launcher: shows what the bootstrap handed over, one argument per
// line, and where it was started.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/one_line.h"

namespace {}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const auto directory = std::filesystem::current_path(error);
  std::printf("Sample launcher: working directory %s\n",
              error ? ("unknown (" + error.message() + ")").c_str()
                    : shared::one_line(directory.string()).c_str());
  for (int i = 1; i < argc; ++i) {
    std::printf("Sample launcher: argument %d: %s\n", i, shared::one_line(argv[i]).c_str());
  }
  return 0;
}
