#include "shared/model/file_signature.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sha1.h"
#include "support/temp_dir.h"

namespace {

using shared::model::FileSignature;
using test_support::TempDir;
using test_support::write_file;

// Bytes that differ from one read to the next, so a wrongly fed buffer shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

constexpr const char* abc_sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";

TEST(FileSignature, HashAndLengthOfTheContents) {
  struct Row {
    const char* name;
    std::string contents;
    const char* sha1;
  };
  const Row rows[] = {
      {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "abc", abc_sha1},
      {"one whole buffer", std::string(1024, 'a'), "8eca554631df9ead14510e1a70ae48c70f9b9384"},
      {"one byte past a buffer", pattern(1025), "9eb27525d776cb048a641f063199bda8cf98ffa0"},
      {"several buffers", pattern(3000), "4548b5a6a23babdbbd8e2e54bc99aff19ae3bf34"},
      {"one whole read", pattern(shared::sha1_read_size),
       "596ffe57a3613cb63af4486f7b372c5f348e56fe"},
      {"one byte past a read", pattern(shared::sha1_read_size + 1),
       "20abd6e77f35b2d92929b5f3b51cdd46311a03a7"},
      {"several reads", pattern(200'000), "659fec6e05b1683ed5833de9dec9c4797a558d1b"},
  };
  static_assert(shared::sha1_read_size == 64 << 10, "the hashes above are of these sizes");
  const TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir / row.name;
    write_file(path, row.contents);
    const auto signature = FileSignature::from_path(path);
    ASSERT_TRUE(signature.has_value()) << signature.error().describe();
    EXPECT_EQ(*signature, (FileSignature{path, row.sha1, row.contents.size()}));
  }
}

// A packet socket returns one message per read, which shows exactly where reading stops:
// at the first read that returns less than the whole buffer, even before the end.
TEST(FileSignature, DigestStopsAtTheFirstShortRead) {
  struct Row {
    const char* name;
    std::vector<std::size_t> messages;
    const char* sha1;  // of the first bytes of pattern() up to the short read
  };
  const Row rows[] = {
      {"short read before the end",
       {shared::sha1_read_size, 100, 500},
       "bf6add3bb5d93c5f2af057c4e75d283987481d28"},
      {"empty read after a whole buffer",
       {shared::sha1_read_size, 0, 10},
       "596ffe57a3613cb63af4486f7b372c5f348e56fe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const shared::sys::FileDescriptor reader(fds[0]);
    shared::sys::FileDescriptor writer(fds[1]);
    const std::string bytes = pattern(shared::sha1_read_size + 1000);
    std::size_t offset = 0;
    for (const std::size_t size : row.messages) {
      ASSERT_EQ(::write(writer.get(), bytes.data() + offset, size), static_cast<ssize_t>(size));
      offset += size;
    }
    // Closed, so that reading on to the end cannot block: it would give another hash.
    ASSERT_TRUE(writer.close().has_value());
    const auto hash = shared::sha1(reader);
    ASSERT_TRUE(hash.has_value()) << hash.error().describe();
    EXPECT_EQ(*hash, row.sha1);
  }
}

// The file is opened under the bytes it was given; only the text shows slashes.
TEST(FileSignature, BackslashesInTheNameBecomeSlashesInTheText) {
  const TempDir dir;
  write_file(dir / "a\\b", "abc");
  std::filesystem::create_directory(dir / "a");
  write_file(dir / "a/b", "decoy");

  const auto signature = FileSignature::from_path(dir / "a\\b");
  ASSERT_TRUE(signature.has_value()) << signature.error().describe();
  EXPECT_EQ(*signature, (FileSignature{dir / "a/b", abc_sha1, 3}));
}

TEST(FileSignature, NonUtf8NameIsShownWithTheReplacementCharacter) {
  const TempDir dir;
  write_file(dir / "name\xFF.bin", "abc");
  write_file(dir / "name\xEF\xBF\xBD.bin", "decoy");

  const auto signature = FileSignature::from_path(dir / "name\xFF.bin");
  ASSERT_TRUE(signature.has_value()) << signature.error().describe();
  EXPECT_EQ(*signature, (FileSignature{dir / "name\xEF\xBF\xBD.bin", abc_sha1, 3}));
}

TEST(FileSignature, MakeTakesItsTextFromTheCaller) {
  const TempDir dir;
  write_file(dir / "launcher", "abc");
  const auto signature = FileSignature::make(dir / "launcher", "C:\\Games\\launcher\\");
  ASSERT_TRUE(signature.has_value()) << signature.error().describe();
  EXPECT_EQ(*signature, (FileSignature{"C:/Games/launcher/", abc_sha1, 3}));
}

TEST(FileSignature, RelativePathStaysAsGiven) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub/file", "abc");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const std::string path : {"sub/file", "./sub/file", "sub/../sub/file"}) {
    SCOPED_TRACE(path);
    const auto signature = FileSignature::from_path(path);
    ASSERT_TRUE(signature.has_value()) << signature.error().describe();
    EXPECT_EQ(*signature, (FileSignature{path, abc_sha1, 3}));
  }
  std::filesystem::current_path(previous);
}

TEST(FileSignature, ErrorsOfOpeningAndReading) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "directory");
  struct Row {
    std::string path;
    std::string description;
  };
  const Row rows[] = {
      {dir / "missing", R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {dir / "missing/file",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      // A directory opens for reading; its first read fails.
      {dir / "directory", R"(Os { code: 21, kind: Other, message: "Is a directory" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto signature = FileSignature::from_path(row.path);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().describe(), row.description);
  }
}

}  // namespace
