/*
 * Runs InstanceLock::take on real files in a temporary directory and checks both the result and
 * what is left on disk. A take gives either an error, when the path cannot be opened, or an object
 * whose single() tells whether it got the lock, so coming second is a normal result. The lock ends
 * with its object, and two tests use an inner scope to release it before they look at the file
 * again.
 */
#include "base/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using shared::InstanceLock;
using test_support::TempDir;

// Masks off the file type bits of st_mode, which would make a comparison with a plain mode such as
// 0600 fail.
mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(InstanceLock, MissingLockFileIsCreatedWithTheUmaskApplied) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. With mask 022 the expected mode is 0666 & ~022 = 0644, with 077
    // it is 0600.
    const mode_t previous = ::umask(mask);
    auto lock = InstanceLock::take(dir / "bootstrap-download.lck");
    ::umask(previous);
    ASSERT_TRUE(lock.has_value()) << lock.error().describe();
    EXPECT_TRUE(lock->single());
    EXPECT_EQ(mode_of(dir / "bootstrap-download.lck"), 0666 & ~mask);
    EXPECT_EQ(test_support::read_file(dir / "bootstrap-download.lck"), "");
  }
}

TEST(InstanceLock, ExistingLockFileIsOpenedReadOnlyAndLeftAsItWas) {
  TempDir dir;
  test_support::write_file(dir / "launcher.lck", "left by an older launcher", 0444);
  struct stat before;
  ASSERT_EQ(::stat((dir / "launcher.lck").c_str(), &before), 0);
  const auto modified_before = std::filesystem::last_write_time(dir / "launcher.lck");
  {
    auto lock = InstanceLock::take(dir / "launcher.lck");
    ASSERT_TRUE(lock.has_value()) << lock.error().describe();
    EXPECT_TRUE(lock->single());
  }
  struct stat after;
  ASSERT_EQ(::stat((dir / "launcher.lck").c_str(), &after), 0);
  EXPECT_EQ(test_support::read_file(dir / "launcher.lck"), "left by an older launcher");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "launcher.lck"), modified_before);
}

TEST(InstanceLock, LockHeldThroughAnotherOpenFileIsNotSingleUntilReleased) {
  TempDir dir;
  const std::string path = dir / "bootstrap-download.lck";
  {
    auto first = InstanceLock::take(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->single());

    // flock ties a lock to the open file description, so a second open conflicts even within one
    // process.
    auto second = InstanceLock::take(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->single());
  }
  // Both closed: the lock is free again, and a lock nobody holds can be taken.
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // With LOCK_NB a lock still held shows as -1 at once instead of blocking the test.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(InstanceLock, LockFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  auto lock = InstanceLock::take(dir / "missing-directory/launcher.lck");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().describe(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

// A link at a lock file's name is refused: no lock is taken on the file it names, and where
// it leads to nothing, nothing is created there.
TEST(InstanceLock, SymbolicLinkAtTheNameIsNotFollowed) {
  TempDir dir;
  test_support::write_file(dir / "elsewhere", "someone else's file", 0600);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "to-file.lck").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nothing").c_str(), (dir / "dangling.lck").c_str()), 0);
  for (const char* name : {"to-file.lck", "dangling.lck"}) {
    SCOPED_TRACE(name);
    const auto lock = InstanceLock::take(dir / name);
    ASSERT_FALSE(lock.has_value());
    // ELOOP is what open gives under O_NOFOLLOW when the last part of the path is a link.
    EXPECT_EQ(lock.error().os_code(), ELOOP);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nothing"));
  EXPECT_EQ(test_support::read_file(dir / "elsewhere"), "someone else's file");
  EXPECT_EQ(mode_of(dir / "elsewhere"), 0600u);
}

}  // namespace
