/*
 * Runs platform::clone_file on real files in a temporary directory and checks the outcome through
 * the file system. A shared fixture sets a strict umask around each test, so permission bits on a
 * copy must come from the source and not from creation defaults. The tests cover successful
 * copies, a target name already taken, a link as the source, and failures that must leave no
 * target behind.
 */
#include "platform/file_clone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::write_file;

// Follows links and keeps the set-ID and sticky bits as well as the nine rwx bits. If stat fails,
// the test is marked failed and the zeroed struct yields 0.
mode_t permission_bits(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Uses lstat, so a dangling link counts as an entry; stat would report it as absent.
bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A umask that would narrow every mode below, so a copy that relies on creation modes shows.
class FileCloneTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept for TearDown to put back. Under
  // 027, a file created with mode 0755 ends up as 0750.
  void SetUp() override { saved_umask_ = ::umask(027); }
  void TearDown() override { ::umask(saved_umask_); }

  test_support::TempDir dir_;

 private:
  mode_t saved_umask_ = 0;
};

TEST_F(FileCloneTest, CopiesContentsAndPermissionBits) {
  // The explicit length 4 keeps the bytes from the leading NUL on, which a plain literal would
  // lose. The extra 17 bytes keep the large size off a multiple of any power-of-two buffer above
  // one byte, so the last read is a partial one.
  const struct {
    const char* name;
    mode_t mode;
    std::string contents;
  } cases[] = {
      {"script", 0755, "#!/bin/sh\nexit 0\n"},
      {"open to all", 0777, std::string("\0\x01\xff\n", 4)},
      {"empty", 0600, ""},
      {"larger than a read buffer", 0711, std::string(3 * 1024 * 1024 + 17, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = dir_ / (std::string(c.name) + ".from");
    const std::string to = dir_ / (std::string(c.name) + ".to");
    write_file(from, c.contents, c.mode);

    ASSERT_TRUE(platform::clone_file(from, to).has_value());
    EXPECT_EQ(read_file(to), c.contents);
    EXPECT_EQ(permission_bits(to), c.mode);
    EXPECT_EQ(read_file(from), c.contents);
  }
}

// The copy is a new file: what is at the target, a file or a link, is left as it was.
TEST_F(FileCloneTest, LeavesAnExistingTargetAndALinkThereAlone) {
  write_file(dir_ / "from", "new", 0750);
  write_file(dir_ / "to", "older and longer contents", 0604);
  write_file(dir_ / "elsewhere", "not the copy's", 0600);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "nothing").c_str(), (dir_ / "dangling").c_str()), 0);

  for (const std::string& to : {dir_ / "to", dir_ / "link", dir_ / "dangling"}) {
    SCOPED_TRACE(to);
    const auto result = platform::clone_file(dir_ / "from", to);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), shared::ErrorKind::AlreadyExists);
  }
  EXPECT_EQ(read_file(dir_ / "to"), "older and longer contents");
  EXPECT_EQ(permission_bits(dir_ / "to"), 0604);
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "not the copy's");
  // Creating the file through the dangling link would have made this entry.
  EXPECT_FALSE(entry_exists(dir_ / "nothing"));
}

TEST_F(FileCloneTest, FollowsALinkAtTheSource) {
  write_file(dir_ / "program", "contents", 0755);
  ASSERT_EQ(::symlink((dir_ / "program").c_str(), (dir_ / "link").c_str()), 0);

  ASSERT_TRUE(platform::clone_file(dir_ / "link", dir_ / "copy").has_value());
  struct stat info {};
  // lstat looks at the copy itself, so a duplicated link would show here instead of passing as its
  // target.
  ASSERT_EQ(::lstat((dir_ / "copy").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(read_file(dir_ / "copy"), "contents");
  EXPECT_EQ(permission_bits(dir_ / "copy"), 0755);
}

TEST_F(FileCloneTest, FailsWithoutCreatingTheTarget) {
  ASSERT_EQ(::mkdir((dir_ / "directory").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string from;
    std::string description;
  } cases[] = {
      {"missing source", dir_ / "missing",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {"directory", dir_ / "directory",
       R"(Custom { kind: InvalidInput, error: "the source path is not a regular file" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to = dir_ / (std::string(c.name) + ".to");
    const auto result = platform::clone_file(c.from, to);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().describe(), c.description);
    EXPECT_FALSE(entry_exists(to));
  }
}

}  // namespace
