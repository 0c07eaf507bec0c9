// The launcher home directory, resolved in this process with HOME set.
#include "client_bootstrap/launcher_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace {

// HOME belongs to the whole process, so the fixture keeps the value found before a test and puts
// it back afterwards; a test may then change it freely without moving the home of the tests that
// run later.
class LauncherDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME"))
      saved_home_ = home;
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  test_support::TempDir home_;
  std::string saved_home_;
};

TEST_F(LauncherDirTest, IsHomeJoinedWithVelmoranceAndCreated) {
  // Both spellings of HOME are held to one expected path, so a trailing slash must leave no trace
  // in the result.
  for (const std::string& home : {home_.path(), home_.path() + "/"}) {
    SCOPED_TRACE(home);
    // Each pass starts without the directory, so the one found below was made by this pass's call.
    std::filesystem::remove_all(home_ / ".velmorance");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(client_bootstrap::launcher_dir(), home_ / ".velmorance");
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ".velmorance"));
  }
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a directory's
  // 040700 becomes 0700.
  return info.st_mode & 07777;
}

// The home the bootstrap makes is the player's alone, whatever the umask; one that is there
// already keeps its mode, and one that others can write to is named in a warning.
TEST_F(LauncherDirTest, NewHomeIsPrivateAndAnOpenOneIsUsedAndLogged) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: made by launcher_dir
    mode_t umask;
    mode_t mode;
    bool logged;
  };
  // A directory made with 0777 would show as 0777 under umask 000 and as 0755 under 022. Among the
  // existing ones, 0755 & 022 is 0 and stays quiet, while 0770 & 022 is 020, group write, and is
  // logged.
  const Case cases[] = {
      {"made under umask 000", std::nullopt, 0, 0700, false},
      {"made under umask 022", std::nullopt, 022, 0700, false},
      {"made under umask 077", std::nullopt, 077, 0700, false},
      {"existing 0755", 0755, 0, 0755, false},
      {"existing 0777", 0777, 022, 0777, true},
      {"existing 0770", 0770, 022, 0770, true},
  };
  const std::string dir = home_ / ".velmorance";
  ::setenv("HOME", home_.path().c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    if (c.existing) {
      std::filesystem::create_directory(dir);
      // The mode is set by chmod because the umask would cut down the one given at creation.
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    std::vector<std::string> warnings;
    // The sink holds a reference to this pass's warnings, so it must be taken out before they go
    // out of scope.
    shared::log::set_sink(
        [&](shared::log::Level level, std::string_view target, std::string_view text) {
          EXPECT_EQ(level, shared::log::Level::Warn);
          EXPECT_EQ(target, "client_bootstrap");
          warnings.emplace_back(text);
        });
    const mode_t previous = ::umask(c.umask);
    const std::string resolved = client_bootstrap::launcher_dir();
    ::umask(previous);
    shared::log::set_sink(nullptr);

    EXPECT_EQ(resolved, dir);
    EXPECT_EQ(mode_of(dir), c.mode);
    if (c.logged) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(warnings, std::vector<std::string>{"The launcher home " + dir + " (mode " + octal +
                                                   ") can be written by users other than its "
                                                   "owner"});
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

}  // namespace
