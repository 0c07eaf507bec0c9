// How publish shows a patch's progress: the line's text, and what a terminal, a log and a quiet
// run get of the same report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/cli/publish_progress.h"

namespace {

using std::chrono::milliseconds;
using update_server::PatchProgress;
using update_server::PublishOutput;

constexpr std::uint64_t mib = 1 << 20;

TEST(PublishProgressTest, TheLineSaysHowFarHowFastAndHowLongTheRestTakes) {
  const struct {
    PatchProgress progress;
    milliseconds in_patch;
    std::string text;
  } rows[] = {
      {{"ab12", 0, 1024 * mib}, milliseconds(0), "patch from ab12: 0.0 of 1024.0 MiB"},
      // No rate before a second has passed.
      {{"ab12", 100 * mib, 1024 * mib}, milliseconds(999), "patch from ab12: 100.0 of 1024.0 MiB"},
      {{"ab12", 300 * mib, 1024 * mib},
       milliseconds(1000),
       "patch from ab12: 300.0 of 1024.0 MiB, 300.0 MiB/s, 3 s left"},
      // Amounts and rates cut to one decimal, the time left rounded up.
      {{"ab12", mib + mib / 20 - 1, 1024 * mib},
       milliseconds(2000),
       "patch from ab12: 1.0 of 1024.0 MiB, 0.5 MiB/s, 32 min 29 s left"},
      {{"ab12", 1024 * mib, 1024 * mib},
       milliseconds(4000),
       "patch from ab12: 1024.0 of 1024.0 MiB, 256.0 MiB/s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(update_server::patch_progress_text(row.progress, row.in_patch), row.text);
  }
}

// The report of two patches, as publish gives it: each begun, under way, done, its outcome.
std::string shown(PublishOutput output) {
  std::FILE* out = std::tmpfile();
  update_server::PublishProgress progress(out, output);
  progress.line("signature verified");
  for (const char* base : {"ab12", "cd34"}) {
    progress.patch({base, 0, 8 * mib});
    // Nothing done yet a second time is still the same patch.
    progress.patch({base, 0, 8 * mib});
    progress.patch({base, 4 * mib, 8 * mib});
    progress.patch({base, 8 * mib, 8 * mib});
    progress.line("patch from " + std::string(base) + ": 100 bytes, 0.0 % of the release");
  }
  progress.line("published linux/ef56/unsigned/launcher (8388608 bytes)");
  std::string text(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  std::fclose(out);
  return text;
}

TEST(PublishProgressTest, ATerminalGetsOneLineThatUpdatesALogALineAtEachEndQuietNothing) {
  EXPECT_EQ(shown(PublishOutput::log),
            "signature verified\n"
            "patch from ab12: begun, from the release's 8388608 bytes\n"
            "patch from ab12: 100 bytes, 0.0 % of the release\n"
            "patch from cd34: begun, from the release's 8388608 bytes\n"
            "patch from cd34: 100 bytes, 0.0 % of the release\n"
            "published linux/ef56/unsigned/launcher (8388608 bytes)\n");
  // Shown at its start and its end (the middle comes sooner than a redraw may), the outcome in
  // the line's place.
  EXPECT_EQ(shown(PublishOutput::terminal),
            "signature verified\n"
            "\rpatch from ab12: 0.0 of 8.0 MiB\x1b[K"
            "\rpatch from ab12: 8.0 of 8.0 MiB\x1b[K"
            "\r\x1b[Kpatch from ab12: 100 bytes, 0.0 % of the release\n"
            "\rpatch from cd34: 0.0 of 8.0 MiB\x1b[K"
            "\rpatch from cd34: 8.0 of 8.0 MiB\x1b[K"
            "\r\x1b[Kpatch from cd34: 100 bytes, 0.0 % of the release\n"
            "published linux/ef56/unsigned/launcher (8388608 bytes)\n");
  EXPECT_EQ(shown(PublishOutput::quiet), "");
}

// A terminal's line never wraps: the base is named by the start of its SHA-1 where the line
// would be wider, and what is still too wide is cut.
TEST(PublishProgressTest, ALineTooWideForTheTerminalNamesTheBaseByItsSha1sStart) {
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const PatchProgress progress{sha1, 300 * mib, 1024 * mib};
  const milliseconds in_patch(1000);
  EXPECT_EQ(update_server::patch_progress_text(progress, in_patch, 200),
            "patch from " + sha1 + ": 300.0 of 1024.0 MiB, 300.0 MiB/s, 3 s left");
  EXPECT_EQ(update_server::patch_progress_text(progress, in_patch, 79),
            "patch from 0123456789ab: 300.0 of 1024.0 MiB, 300.0 MiB/s, 3 s left");
  EXPECT_EQ(update_server::patch_progress_text(progress, in_patch, 40),
            "patch from 0123456789ab: 300.0 of 1024.0");
}

}  // namespace
