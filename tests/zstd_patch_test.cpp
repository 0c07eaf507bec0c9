// Applying a zstd patch: what the zstd program's --patch-from makes comes out byte for byte,
// and every damaged, foreign or oversized patch is refused with its reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/fatal.h"
#include "base/mapped_file.h"
#include "base/system.h"
#include "shared/patch/zstd_patch.h"
#include "support/process.h"
#include "support/release_pair.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The zstd program's patch from base to release.
std::string zstd_program_patch(const TempDir& dir, const std::string& base,
                               const std::string& release) {
  test_support::write_file(dir / "base", base);
  test_support::write_file(dir / "release", release);
  const auto made = test_support::run_process(
      ZSTD_PATH, {.args = {"-q", "-f", "-19", "--patch-from=" + (dir / "base"), dir / "release",
                           "-o", dir / "patch"}});
  EXPECT_EQ(made.exit_status, 0) << made.err;
  return test_support::read_file(dir / "patch");
}

// A patch made by the library whose frame asks for a window of 2^log bytes whatever it holds:
// without a content size, the library does not shrink the window to fit.
std::string patch_with_window_log(const std::string& base, const std::string& release, int log) {
  ZSTD_CCtx* encoder = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_windowLog, log);
  ZSTD_CCtx_setParameter(encoder, ZSTD_c_contentSizeFlag, 0);
  ZSTD_CCtx_refPrefix(encoder, base.data(), base.size());
  std::string patch(ZSTD_compressBound(release.size()) + 1024, '\0');
  ZSTD_outBuffer out{patch.data(), patch.size(), 0};
  ZSTD_inBuffer in{release.data(), release.size(), 0};
  ZSTD_compressStream2(encoder, &out, &in, ZSTD_e_continue);
  ZSTD_inBuffer rest{nullptr, 0, 0};
  while (ZSTD_compressStream2(encoder, &out, &rest, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(encoder);
  patch.resize(out.pos);
  return patch;
}

struct Applied {
  std::expected<void, std::string> result;
  std::string output;
};

Applied apply(const TempDir& dir, const std::string& base, const std::string& patch,
              std::uint64_t len) {
  test_support::write_file(dir / "base.applied", base);
  test_support::write_file(dir / "patch.applied", patch);
  const auto base_file = shared::unwrap(shared::sys::open_read(dir / "base.applied"));
  const auto mapped = shared::unwrap(shared::MappedFile::map(base_file));
  const auto patch_file = shared::unwrap(shared::sys::open_read(dir / "patch.applied"));
  Applied applied;
  applied.result = shared::apply_zstd_patch(
      mapped.bytes(), patch_file, len,
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        applied.output.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  return applied;
}

TEST(ZstdPatchTest, TurnsTheBaseIntoTheReleaseByteForByte) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const auto pair = test_support::release_pair(size, 7);
    const std::string patch = zstd_program_patch(dir, pair.before, pair.after);
    EXPECT_LT(patch.size(), pair.after.size() / 4);
    const Applied applied = apply(dir, pair.before, patch, pair.after.size());
    ASSERT_TRUE(applied.result) << applied.result.error();
    EXPECT_TRUE(applied.output == pair.after);
  }
}

// The zstd program refuses these; the library makes them.
TEST(ZstdPatchTest, AnEmptyBaseAndAnEmptyReleaseWork) {
  TempDir dir;
  const auto release = test_support::random_bytes(5000, 3);
  const Applied from_nothing = apply(dir, "", patch_with_window_log("", release, 12), 5000);
  ASSERT_TRUE(from_nothing.result) << from_nothing.result.error();
  EXPECT_TRUE(from_nothing.output == release);
  const Applied to_nothing = apply(dir, release, patch_with_window_log(release, "", 10), 0);
  ASSERT_TRUE(to_nothing.result) << to_nothing.result.error();
  EXPECT_EQ(to_nothing.output, "");
}

TEST(ZstdPatchTest, RefusesPatchesThatDoNotGiveTheRelease) {
  TempDir dir;
  const auto pair = test_support::release_pair(1 << 20, 11);
  const auto other_base = test_support::release_pair(1 << 20, 12).before;
  const std::string patch = zstd_program_patch(dir, pair.before, pair.after);
  const std::uint64_t len = pair.after.size();
  // A frame that does not say how much it makes.
  const std::string unannounced = patch_with_window_log(pair.before, pair.after, 22);
  std::string flipped = patch;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
  struct Case {
    const char* name;
    std::string base;
    std::string patch;
    std::uint64_t len;
    std::string error_start;
  };
  const Case cases[] = {
      {"cut short", pair.before, patch.substr(0, patch.size() - 9), len,
       "the patch ends before its frame does"},
      {"empty", pair.before, "", len, "the patch ends before its frame does"},
      {"a flipped byte", pair.before, flipped, len, "zstd: "},
      {"another base", other_base, patch, len, "zstd: "},
      {"not a zstd frame", pair.before, std::string(4096, 'x'), len, "zstd: "},
      {"a frame that makes a byte more than its release", pair.before, patch, len - 1,
       "the patch makes " + std::to_string(len) + " bytes, not the " + std::to_string(len - 1)},
      {"a frame that makes a byte less than its release", pair.before, patch, len + 1,
       "the patch makes " + std::to_string(len) + " bytes, not the " + std::to_string(len + 1)},
      {"a byte short of its release, unannounced", pair.before, unannounced, len - 1,
       "the patched file is longer than the " + std::to_string(len - 1) + " bytes"},
      {"a byte over its release, unannounced", pair.before, unannounced, len + 1,
       "the patched file has " + std::to_string(len) + " bytes, not the " +
           std::to_string(len + 1)},
      {"bytes after its frame", pair.before, patch + "more", len,
       "the patch goes on after its frame"},
      {"a second frame", pair.before, patch + patch, len, "the patch goes on after its frame"},
      {"a window beyond the release's", pair.before,
       patch_with_window_log(pair.before, pair.after, 27), len,
       "zstd: Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied applied = apply(dir, c.base, c.patch, c.len);
    ASSERT_FALSE(applied.result);
    EXPECT_THAT(applied.result.error(), StartsWith(c.error_start));
    EXPECT_LE(applied.output.size(), c.len);
  }
}

TEST(ZstdPatchTest, TheWindowCoversTwiceTheRelease) {
  EXPECT_EQ(shared::patch_window_log(0), 10);
  EXPECT_EQ(shared::patch_window_log(1000), 11);
  EXPECT_EQ(shared::patch_window_log(std::uint64_t{64} << 20), 28);
  EXPECT_EQ(shared::patch_window_log((std::uint64_t{64} << 20) - 1), 27);
  EXPECT_EQ(shared::patch_window_log(std::uint64_t{1} << 40), 31);
}

// The decoder gives a mapped base's pages back every 64 MiB it makes: what it refers to later
// is read from the file again, the same bytes.
TEST(ZstdPatchTest, AMappedBaseWhosePagesGoBackGivesTheReleaseAllTheSame) {
  TempDir dir;
  const std::string base = test_support::random_bytes(100 << 20, 8);
  std::string release = base;
  for (std::size_t at = 1000; at < release.size(); at += 16 << 20)
    release[at] = static_cast<char>(release[at] ^ 0x55);
  test_support::write_file(dir / "base", base);
  test_support::write_file(dir / "release", release);
  const auto made = test_support::run_process(
      ZSTD_PATH, {.args = {"-q", "-f", "-1", "--long=28", "--patch-from=" + (dir / "base"),
                           dir / "release", "-o", dir / "patch"}});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const auto base_file = shared::unwrap(shared::sys::open_read(dir / "base"));
  const auto mapped = shared::unwrap(shared::MappedFile::map(base_file));
  const auto patch_file = shared::unwrap(shared::sys::open_read(dir / "patch"));
  std::size_t compared = 0;
  const auto applied = shared::apply_zstd_patch(
      mapped, patch_file, release.size(),
      [&](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (std::memcmp(piece.data(), release.data() + compared, piece.size()) != 0)
          return std::unexpected("other bytes at " + std::to_string(compared));
        compared += piece.size();
        return {};
      });
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(compared, release.size());
}

TEST(ZstdPatchTest, AnOutputThatFailsStopsThePatch) {
  TempDir dir;
  const auto pair = test_support::release_pair(1 << 20, 5);
  test_support::write_file(dir / "base", pair.before);
  test_support::write_file(dir / "patch", zstd_program_patch(dir, pair.before, pair.after));
  const auto base_file = shared::unwrap(shared::sys::open_read(dir / "base"));
  const auto mapped = shared::unwrap(shared::MappedFile::map(base_file));
  const auto patch_file = shared::unwrap(shared::sys::open_read(dir / "patch"));
  int pieces = 0;
  const auto result =
      shared::apply_zstd_patch(mapped.bytes(), patch_file, pair.after.size(),
                               [&](std::span<const std::byte>) -> std::expected<void, std::string> {
                                 ++pieces;
                                 return std::unexpected("No space left on device");
                               });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No space left on device");
  EXPECT_EQ(pieces, 1);
}

// The patched update writes the result and hashes it, each on a thread of its own, then
// compares the file with the result it kept.
TEST(ZstdPatchTest, EachOutputGetsTheWholeResultWhichIsKept) {
  TempDir dir;
  const auto pair = test_support::release_pair(3 << 20, 6);
  test_support::write_file(dir / "base", pair.before);
  test_support::write_file(dir / "patch", zstd_program_patch(dir, pair.before, pair.after));
  const auto base_file = shared::unwrap(shared::sys::open_read(dir / "base"));
  const auto mapped = shared::unwrap(shared::MappedFile::map(base_file));
  for (const bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails);
    const auto patch_file = shared::unwrap(shared::sys::open_read(dir / "patch"));
    std::string outputs[2];
    const auto collect = [&](int index) {
      return [&, index](std::span<const std::byte> piece) -> std::expected<void, std::string> {
        if (index == 1 && second_fails)
          return std::unexpected("No space left on device");
        outputs[index].append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      };
    };
    const shared::PatchOutput both[] = {collect(0), collect(1)};
    const auto made = shared::make_patched(mapped.bytes(), patch_file, pair.after.size(), both);
    if (second_fails) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), "No space left on device");
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    const auto kept = made->bytes();
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(kept.data()), kept.size()) == pair.after);
    EXPECT_TRUE(outputs[0] == pair.after);
    EXPECT_TRUE(outputs[1] == pair.after);
  }
}

}  // namespace
