#include "base/file_into_place.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using shared::IntoPlaceStep;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text));
}

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

bool present(const std::string& path) {
  return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
}

// Sets the process's umask for the scope, and puts the one before back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before_); }

 private:
  mode_t before_;
};

class FileIntoPlace : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string target = dir / "launcher.minisig";
  const std::string temporary = dir / "launcher.minisig.download";
};

TEST_F(FileIntoPlace, ALinkPlantedAtTheTemporaryIsRemovedNotFollowed) {
  const std::string victim = dir / "victim";
  write_file(victim, "the player's file", 0644);
  write_file(target, "old", 0644);
  std::filesystem::create_symlink(victim, temporary);

  auto written = shared::write_into_place(target, temporary, bytes_of("new"), 0644);

  ASSERT_TRUE(written.has_value()) << written.error().error.describe();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(victim), "the player's file");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_FALSE(present(temporary));
}

TEST_F(FileIntoPlace, TheModeIsExactWhateverTheUmask) {
  struct Row {
    mode_t umask;
    mode_t mode;
  };
  for (const Row row : {Row{077, 0644}, Row{022, 0755}, Row{0, 0600}, Row{0777, 0640}}) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "umask " << row.umask << ", mode " << row.mode);
    {
      const ScopedUmask umask(row.umask);
      auto written = shared::write_into_place(target, temporary, bytes_of("signature"), row.mode);
      ASSERT_TRUE(written.has_value()) << written.error().error.describe();
    }
    EXPECT_EQ(mode_of(target), row.mode);
    EXPECT_EQ(read_file(target), "signature");
  }
}

TEST_F(FileIntoPlace, AFailedMakeLeavesTheTargetAndNoTemporary) {
  write_file(target, "old", 0644);
  auto replaced = shared::replace_file(target, temporary, [](const std::string& path) {
    write_file(path, "half of it", 0644);
    return shared::IoResult<void>(
        std::unexpected(shared::IoError::custom(shared::ErrorKind::WriteZero, "disk full")));
  });

  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, IntoPlaceStep::Write);
  EXPECT_EQ(replaced.error().error.describe(),
            shared::IoError::custom(shared::ErrorKind::WriteZero, "disk full").describe());
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(present(temporary));
}

TEST_F(FileIntoPlace, AFailedRenameIsNamedAndLeavesNoTemporary) {
  // A file cannot be renamed over a folder that holds something.
  std::filesystem::create_directory(target);
  write_file(target + "/kept", "kept", 0644);

  auto written = shared::write_into_place(target, temporary, bytes_of("new"), 0644);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().step, IntoPlaceStep::Rename);
  EXPECT_EQ(read_file(target + "/kept"), "kept");
  EXPECT_FALSE(present(temporary));
}

}  // namespace
