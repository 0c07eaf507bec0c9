// The launcher home directory, resolved in this process with HOME set.
#include "client_bootstrap/launcher_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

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
  for (const std::string& home : {home_.path(), home_.path() + "/"}) {
    SCOPED_TRACE(home);
    std::filesystem::remove_all(home_ / ".velmorance");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(client_bootstrap::launcher_dir(), home_ / ".velmorance");
    EXPECT_TRUE(std::filesystem::is_directory(home_ / ".velmorance"));
  }
}

}  // namespace
