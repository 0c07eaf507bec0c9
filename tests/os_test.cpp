/*
 * Checks the name and executable suffix given for Windows, Linux and macOS and, in an x86-64 Linux
 * build only, that determine() answers Linux with true for 64-bit.
 */
#include "base/os.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shared::os::Os;

TEST(Os, NamesAndExecutableSuffixes) {
  struct Row {
    Os os;
    std::string name;
    std::string suffix;
  };
  const Row rows[] = {
      {Os::Windows, "windows", ".exe"},
      {Os::Linux, "linux", ""},
      {Os::Macos, "macos", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shared::os::get_name(row.os), row.name);
    EXPECT_EQ(shared::os::get_executable_suffix(row.os), row.suffix);
  }
}

#if defined(__linux__) && defined(__x86_64__)
TEST(Os, LinuxX8664BuildDeterminesLinux64Bit) {
  EXPECT_EQ(shared::os::determine(), std::pair(Os::Linux, true));
}
#endif

}  // namespace
