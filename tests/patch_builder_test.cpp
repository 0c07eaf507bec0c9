// The update server's patch builder: each patch it makes and checks applies under the decoder's
// rules of every bootstrap out there, gives the release byte for byte and tells its progress; a
// patch that would grow too large is stopped, and the check finds one that gives other bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// For ZSTD_getFrameHeader, which tells the window a frame asks for.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/mapped_file.h"
#include "base/system.h"
#include "server/publish/patch_builder.h"
#include "shared/patch/zstd_patch.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using ::testing::StartsWith;

// The window that bootstraps released so far allow a patch to a release of len bytes: twice
// the release, as a power of two, between the format's 2^10 and 2^31. Written out here, not
// taken from the code, so that a change to the code cannot move it.
int installed_bootstraps_window_log(std::uint64_t len) {
  return std::clamp(static_cast<int>(std::bit_width(len)) + 1, 10, 31);
}

// The release as those bootstraps decode the patch: the base as prefix, the window limit
// above, one frame that says its size.
std::string decode_as_installed_bootstraps(const std::string& base, const std::string& patch,
                                           std::uint64_t len) {
  ZSTD_frameHeader header{};
  EXPECT_EQ(ZSTD_getFrameHeader(&header, patch.data(), patch.size()), 0u);
  EXPECT_EQ(header.frameContentSize, len);
  EXPECT_LE(header.windowSize, std::uint64_t{1} << installed_bootstraps_window_log(len));
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, installed_bootstraps_window_log(len));
  ZSTD_DCtx_refPrefix(decoder, base.data(), base.size());
  std::string release(len + 1, '\0');
  ZSTD_outBuffer out{release.data(), release.size(), 0};
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  const std::size_t left = ZSTD_decompressStream(decoder, &out, &in);
  ZSTD_freeDCtx(decoder);
  EXPECT_EQ(left, 0u) << (ZSTD_isError(left) ? ZSTD_getErrorName(left) : "frame not ended");
  EXPECT_EQ(in.pos, patch.size());
  release.resize(out.pos);
  return release;
}

struct Files {
  explicit Files(const TempDir& dir, const std::string& base, const std::string& release)
      : base_path(dir / "base"), release_path(dir / "release"), patch_path(dir / "patch") {
    test_support::write_file(base_path, base);
    test_support::write_file(release_path, release);
  }

  shared::MappedFile map(const std::string& path) const {
    return shared::unwrap(shared::MappedFile::map(shared::unwrap(shared::sys::open_read(path))));
  }

  std::string base_path, release_path, patch_path;
};

TEST(PatchBuilderTest, EveryPatchAppliesOnTheBootstrapsInstalledAndGivesTheRelease) {
  const std::string program = test_support::random_bytes(3 << 20, 21);
  std::string rebuilt = program;
  for (std::size_t at = 100; at + 8 < rebuilt.size(); at += 4096)
    rebuilt[at] = static_cast<char>(rebuilt[at] + 1);
  rebuilt.insert(rebuilt.size() / 3, test_support::random_bytes(70'000, 22));
  const std::string large = test_support::random_bytes(9 << 20, 23);
  const struct {
    const char* name;
    std::string base;
    std::string release;
  } cases[] = {
      {"a rebuild, changed all through", program, rebuilt},
      {"exactly a power of two", program.substr(0, 2 << 20), program.substr(1 << 20, 2 << 20)},
      // The window reaches back only so far from a small release: the rest of the base is
      // out of its reach.
      {"a base many times the release", large, large.substr(large.size() - (1 << 20)) + "new"},
      {"a small release", program, program.substr(5000, 1000)},
      {"an empty release", program, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Files files(dir, c.base, c.release);
    const auto base = files.map(files.base_path);
    const auto release = files.map(files.release_path);
    std::vector<std::uint64_t> told;
    {
      const auto out = shared::unwrap(shared::sys::open_write(files.patch_path));
      const auto built = update_server::build_checked_zstd_patch(
          base, release, out, UINT64_MAX, [&](std::uint64_t done) { told.push_back(done); });
      ASSERT_TRUE(built) << built.error();
      ASSERT_TRUE(*built);
      EXPECT_EQ(**built, std::filesystem::file_size(files.patch_path));
    }
    const std::string patch = test_support::read_file(files.patch_path);
    EXPECT_TRUE(decode_as_installed_bootstraps(c.base, patch, c.release.size()) == c.release);
    EXPECT_TRUE(std::ranges::is_sorted(told));
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), c.release.size());
  }
}

TEST(PatchBuilderTest, APatchIsStoppedBeforeItGrowsBeyondTheMostAsked) {
  TempDir dir;
  const Files files(dir, test_support::random_bytes(1 << 20, 31),
                    test_support::random_bytes(1 << 20, 32));
  const auto out = shared::unwrap(shared::sys::open_write(files.patch_path));
  const std::uint64_t most = 300'000;
  // Its check, beside it, ends with it.
  const auto built = update_server::build_checked_zstd_patch(
      files.map(files.base_path), files.map(files.release_path), out, most, [](std::uint64_t) {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(*built);
  EXPECT_LE(std::filesystem::file_size(files.patch_path), most);
}

TEST(PatchBuilderTest, TheCheckFindsAPatchThatGivesOtherBytes) {
  TempDir dir;
  const std::string base = test_support::random_bytes(2 << 20, 41);
  std::string release = base;
  release[1'500'000] = static_cast<char>(release[1'500'000] ^ 1);
  const Files files(dir, base, release);
  {
    // A patch to the base itself, checked against the release.
    const auto out = shared::unwrap(shared::sys::open_write(files.patch_path));
    ASSERT_TRUE(update_server::build_zstd_patch(files.map(files.base_path),
                                                files.map(files.base_path), out, UINT64_MAX,
                                                [](std::uint64_t) {}));
  }
  const auto patch = shared::unwrap(shared::sys::open_read(files.patch_path));
  const auto checked = update_server::verify_zstd_patch(
      files.map(files.base_path), files.map(files.release_path), patch, [](std::uint64_t) {});
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error(), StartsWith("the patch gives other bytes than the release at byte "));
}

}  // namespace
