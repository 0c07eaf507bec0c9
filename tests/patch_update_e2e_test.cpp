// The real client_bootstrap updating through a patch: with the test build's endpoints served by
// a scripted server, every way the patch can fail ends with the whole release installed in the
// same run, without a box; client_bootstrap_signed verifies the patched file by the release's
// signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/system.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/release_pair.h"
#include "support/sample_launchers.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/update_servers.h"

namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TempDir;
using ::testing::ElementsAreArray;

// A launcher that says which one ran, followed by bytes that differ between two releases as a
// rebuilt program's do; the shell stops reading at the exit.
std::string launcher_script(const std::string& name, const std::string& payload) {
  // The payload comes after exit 0, so the shell never runs its bytes, whatever they hold.
  // launcher_script("new", p) prints only "new launcher ran", the line that run_case looks for.
  return "#!/bin/sh\necho " + name + " launcher ran\nexit 0\n" + payload;
}

using test_support::sha1_of;

// The installed launcher, the release that replaces it, and another release, each in a file.
struct Releases {
  TempDir dir;
  std::string old_release;
  std::string new_release;
  std::string other_release;  // new_release's size, other bytes

  std::string level = "-19";  // the patch's compression level

  explicit Releases(std::size_t size = 200'000) {
    const auto pair = test_support::release_pair(size, 21);
    old_release = launcher_script("old", pair.before);
    new_release = launcher_script("new", pair.after);
    other_release = new_release;
    other_release.replace(other_release.size() / 2, 16, std::string(16, 'x'));
    test_support::write_file(dir / "old", old_release);
    test_support::write_file(dir / "new", new_release);
    test_support::write_file(dir / "other", other_release);
  }

  // The zstd program's patch from the release in file from to the one in file to.
  std::string patch(const std::string& from, const std::string& to) const {
    const auto made = test_support::run_process(
        ZSTD_PATH, {.args = {"-q", "-f", level, "--patch-from=" + (dir / from), dir / to, "-o",
                             dir / "patch"}});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    return test_support::read_file(dir / "patch");
  }
};

// What the scripted server offers and sends for one way of patching.
struct PatchCase {
  std::string name;
  std::string program = CLIENT_BOOTSTRAP_PATH;
  // The answer's patch member, from the patch's real length and the releases.
  std::function<std::string(std::size_t patch_len, const Releases&)> patch_member = {};
  // The patch the server sends, from the good one.
  std::function<std::string(const std::string& patch, const Releases&)> patch_body = {};
  int patch_status = 200;
  // The answer gives the release's length as 0, unknown.
  bool release_len_unknown = false;
  // Where not 0, the length the answer gives the release instead of its own.
  std::uint64_t release_len = 0;
  // Done when the patch is asked for, before it is sent.
  std::function<void(const std::string& launcher, const Releases&)> on_patch_request = {};
};

// Joins the JSON by hand and escapes nothing, so the arguments must be plain text. extra goes in
// just before the closing brace and has to start with a comma: u, 5, a, b and ,"format":"zstd"
// give {"url":"u","len":5,"from":"a","sha1":"b","format":"zstd"}.
std::string patch_member(const std::string& url, std::size_t len, const std::string& from,
                         const std::string& sha1, const std::string& extra = "") {
  return R"({"url":")" + url + R"(","len":)" + std::to_string(len) + R"(,"from":")" + from +
         R"(","sha1":")" + sha1 + "\"" + extra + "}";
}

class PatchUpdateE2e : public testing::Test {
 protected:
  explicit PatchUpdateE2e(std::size_t release_size = 200'000) : releases_(release_size) {
    std::filesystem::create_directory(home_ / ".velmorance");
    test_support::write_file(launcher(), releases_.old_release, 0755);
  }

  std::string launcher() const { return home_ / ".velmorance/launcher"; }

  // Runs the bootstrap against a fallback endpoint that offers the new release with the case's
  // patch; returns the targets asked for.
  std::vector<std::string> run_case(const PatchCase& c) {
    const std::string good_patch = releases_.patch("old", "new");
    const std::string patch = c.patch_body ? c.patch_body(good_patch, releases_) : good_patch;
    const std::string signature = signature_of(releases_.dir / "new");
    std::uint64_t len = c.release_len_unknown ? 0 : releases_.new_release.size();
    if (c.release_len != 0)
      len = c.release_len;
    const std::string answer = R"({"url":"http://127.0.0.1:28080/launcher","len":)" +
                               std::to_string(len) + R"(,"patch":)" +
                               c.patch_member(good_patch.size(), releases_) + "}";
    auto fallback = test_support::serve_fallback([&](const RecordedRequest& request) {
      if (request.target == "/launcher")
        return Reply::answer(200, releases_.new_release);
      if (request.target == "/launcher.minisig")
        return Reply::answer(200, signature);
      if (request.target == "/patch") {
        if (c.on_patch_request)
          c.on_patch_request(launcher(), releases_);
        return Reply::answer(c.patch_status, patch);
      }
      return Reply::answer(200, answer);
    });
    const auto run = run_bootstrap(c.program);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, test_support::downloading + "new launcher ran\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(test_support::read_file(launcher()) == releases_.new_release);
    for (const char* leftover : {".patch", ".download"})
      EXPECT_FALSE(std::filesystem::exists(launcher() + leftover)) << leftover;
    std::vector<std::string> targets;
    for (const RecordedRequest& request : fallback->requests())
      targets.push_back(request.target);
    return targets;
  }

  test_support::ProcessResult run_bootstrap(const std::string& program) const {
    test_support::ProcessOptions options;
    options.env = {
        {"HOME", home_.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    options.timeout = 120s;
    return test_support::run_process(program, options);
  }

  std::string signature_of(const std::string& file) {
    // The key has to be the one that client_bootstrap_signed verifies against, or it would refuse
    // the good release as well.
    return test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update").sign_release(file);
  }

  TempDir home_;
  Releases releases_;
};

// The list of requests is the proof here: it holds no /launcher, so the installed release can only
// have come from the patch.
TEST_F(PatchUpdateE2e, APatchThatWorksIsAllThatIsDownloaded) {
  for (const std::string program : {CLIENT_BOOTSTRAP_PATH, CLIENT_BOOTSTRAP_SIGNED_PATH}) {
    SCOPED_TRACE(program);
    // The first program leaves the new release installed. Its SHA-1 isn't the one given in from,
    // so without this write the second program would have no base for the patch.
    test_support::write_file(launcher(), releases_.old_release, 0755);
    const bool is_signed = program == CLIENT_BOOTSTRAP_SIGNED_PATH;
    const auto targets = run_case({
        .name = "works",
        .program = program,
        .patch_member =
            [](std::size_t len, const Releases& r) {
              return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                  sha1_of(r.new_release), R"(,"format":"zstd")");
            },
    });
    std::vector<std::string> expected = {"//update-check.php"};
    // The signed program fetches the signature before the patch, so the order matters in the
    // comparison below.
    if (is_signed)
      expected.push_back("/launcher.minisig");
    expected.push_back("/patch");
    EXPECT_THAT(targets, ElementsAreArray(expected));
  }
}

// Each case spoils one thing, and run_case expects the same installed release as for a good patch.
// The targets then show that the patch was tried first and the whole release fetched after it.
TEST_F(PatchUpdateE2e, EveryFailedPatchEndsWithTheWholeReleaseInstalled) {
  // Names the right base and the right result. It leaves format out, which doesn't keep the patch
  // from being asked for.
  const auto member = [](std::size_t len, const Releases& r) {
    return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                        sha1_of(r.new_release));
  };
  const std::vector<PatchCase> cases = {
      {.name = "a 404 for the patch", .patch_member = member, .patch_status = 404},
      {.name = "a truncated patch",
       .patch_member = member,
       .patch_body = [](const std::string& patch,
                        const Releases&) { return patch.substr(0, patch.size() - 20); }},
      {.name = "a patch with a flipped byte",
       .patch_member = member,
       .patch_body =
           [](std::string patch, const Releases&) {
             // Flips the lowest bit of the middle byte, so the patch still has the announced
             // length.
             patch[patch.size() / 2] = static_cast<char>(patch[patch.size() / 2] ^ 1);
             return patch;
           }},
      {.name = "a patch for another base",
       .patch_member = member,
       .patch_body = [](const std::string&, const Releases& r) { return r.patch("other", "new"); }},
      {.name = "a result one byte short",
       .patch_member = member,
       .patch_body =
           [](const std::string&, const Releases& r) {
             // Dropping the first byte gives a well-formed patch that applies to the old release
             // but yields size() - 1 bytes.
             test_support::write_file(r.dir / "short", r.new_release.substr(1));
             return r.patch("old", "short");
           }},
      {.name = "a result one byte long",
       .patch_member = member,
       .patch_body =
           [](const std::string&, const Releases& r) {
             // The opposite case: the patch applies and yields size() + 1 bytes.
             test_support::write_file(r.dir / "long", r.new_release + "x");
             return r.patch("old", "long");
           }},
      {.name = "a wrong sha1",
       .patch_member =
           [](std::size_t len, const Releases& r) {
             // The patch is good and yields new_release, but the hash belongs to other_release, so
             // only comparing the hashes can refuse it. The whole release is still installed
             // afterwards, so this hash must not be held against it.
             return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                 sha1_of(r.other_release));
           }},
      {.name = "a wrong sha1 where the release's own is named",
       .patch_member = member,
       .patch_body = [](const std::string&, const Releases& r) { return r.patch("old", "other"); }},
      {.name = "a result whose signature fails",
       .program = CLIENT_BOOTSTRAP_SIGNED_PATH,
       .patch_member = member,
       .patch_body = [](const std::string&, const Releases& r) { return r.patch("old", "other"); }},
      {.name = "the base replaced between the check and the patch",
       .patch_member = member,
       .on_patch_request =
           [](const std::string& launcher, const Releases& r) {
             std::string changed = r.old_release;
             changed.replace(changed.size() / 3, 16, std::string(16, 'y'));
             // Written beside the launcher and renamed over it, so the path switches to another
             // file in one step, while a descriptor opened earlier would still read the old one.
             // The new base has the old length and differs in 16 bytes.
             test_support::write_file(launcher + ".replaced", changed, 0755);
             shared::unwrap(shared::sys::rename(launcher + ".replaced", launcher));
           }},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(launcher(), releases_.old_release, 0755);
    std::vector<std::string> targets = run_case(c);
    std::vector<std::string> expected = {"//update-check.php"};
    const bool is_signed = c.program == CLIENT_BOOTSTRAP_SIGNED_PATH;
    // The signature is expected twice: here before the patch, and again before the whole release.
    if (is_signed)
      expected.push_back("/launcher.minisig");
    // A 404 fails each of the patch download's tries, as it would the release's.
    const int patch_tries = c.patch_status == 404 ? 5 : 1;
    // The other failures only show once the patch has been received, and it is not fetched again
    // for them.
    for (int i = 0; i < patch_tries; ++i)
      expected.push_back("/patch");
    if (is_signed)
      expected.push_back("/launcher.minisig");
    expected.push_back("/launcher");
    EXPECT_THAT(targets, ElementsAreArray(expected));
  }
}

TEST_F(PatchUpdateE2e, APatchThatCannotBeUsedIsNotAskedFor) {
  const auto member = [](std::size_t len, const Releases& r) {
    return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                        sha1_of(r.new_release));
  };
  const std::vector<PatchCase> cases = {
      {.name = "another format",
       .patch_member =
           [](std::size_t len, const Releases& r) {
             return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                 sha1_of(r.new_release), R"(,"format":"bsdiff")");
           }},
      {.name = "from another launcher",
       .patch_member =
           [](std::size_t len, const Releases& r) {
             return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.other_release),
                                 sha1_of(r.new_release));
           }},
      {.name = "a release of unknown length",
       .patch_member =
           [](std::size_t len, const Releases& r) {
             return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                 sha1_of(r.new_release));
           },
       .release_len_unknown = true},
      // Its result would be held in memory and written whole, past what a download may write.
      {.name = "a release beyond the download size limit",
       .patch_member = member,
       .release_len = (std::uint64_t{2} << 30) + (std::uint64_t{1} << 28)},
      {.name = "a signed release beyond the download size limit",
       .program = CLIENT_BOOTSTRAP_SIGNED_PATH,
       .patch_member = member,
       .release_len = (std::uint64_t{2} << 30) + (std::uint64_t{1} << 28)},
      {.name = "a member of the wrong type",
       .patch_member =
           [](std::size_t, const Releases& r) {
             return patch_member("http://127.0.0.1:28080/patch", 0, sha1_of(r.old_release),
                                 sha1_of(r.new_release))
                 .replace(0, 1, R"({"len":"5",)");
           }},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_file(launcher(), releases_.old_release, 0755);
    std::vector<std::string> expected = {"//update-check.php", "/launcher"};
    if (c.program == CLIENT_BOOTSTRAP_SIGNED_PATH)
      expected.insert(expected.begin() + 1, "/launcher.minisig");
    EXPECT_THAT(run_case(c), ElementsAreArray(expected));
  }
}

// A run killed part way leaves its temporary files, or a link planted in their place: the next
// run removes them whichever way it goes, and follows no link.
TEST_F(PatchUpdateE2e, WhatAnEarlierRunLeftIsRemovedByTheNext) {
  const std::string outside = releases_.dir / "outside";
  test_support::write_file(outside, "not the bootstrap's");
  const auto plant = [&] {
    test_support::write_file(launcher() + ".patch", "a patch of a killed run");
    std::filesystem::remove(launcher() + ".download");
    std::filesystem::create_symlink(outside, launcher() + ".download");
  };
  {
    SCOPED_TRACE("no update due");
    plant();
    auto fallback = test_support::serve_fallback(
        [](const RecordedRequest&) { return Reply::answer(200, R"({"url":"","len":0})"); });
    const auto run = run_bootstrap(CLIENT_BOOTSTRAP_PATH);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "old launcher ran\n");
    for (const char* leftover : {".patch", ".download"})
      EXPECT_FALSE(std::filesystem::exists(launcher() + leftover)) << leftover;
  }
  {
    SCOPED_TRACE("the full download");
    plant();
    run_case({.name = "another format", .patch_member = [](std::size_t len, const Releases& r) {
                return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                    sha1_of(r.new_release), R"(,"format":"bsdiff")");
              }});
  }
  EXPECT_EQ(test_support::read_file(outside), "not the bootstrap's");
}

// A base large enough that applying the patch to it takes a while.
class LargeBasePatchE2e : public PatchUpdateE2e {
 protected:
  LargeBasePatchE2e() : PatchUpdateE2e(32 << 20) { releases_.level = "-3"; }
};

// Another program cuts the installed launcher short while the patch is applied to it: the
// patch goes on from the bytes read before, or the whole release comes; never a bus error, and
// nothing is left behind.
TEST_F(LargeBasePatchE2e, ABaseCutShortDuringThePatchEndsWithTheReleaseInstalled) {
  // The launcher as it is now: once replaced, the new one is never cut.
  const int base = ::open(launcher().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(base, 0);
  std::atomic<bool> patch_asked = false;
  std::atomic<bool> done = false;
  // The patched file is made once the base has been taken up, just before the decoding starts.
  std::thread cutter([&] {
    while (!done) {
      if (patch_asked && std::filesystem::exists(launcher() + ".download")) {
        EXPECT_EQ(::ftruncate(base, 4096), 0);
        return;
      }
      std::this_thread::sleep_for(20us);
    }
  });
  const auto targets = run_case(
      {.name = "cut short",
       .patch_member =
           [](std::size_t len, const Releases& r) {
             return patch_member("http://127.0.0.1:28080/patch", len, sha1_of(r.old_release),
                                 sha1_of(r.new_release));
           },
       .on_patch_request = [&](const std::string&, const Releases&) { patch_asked = true; }});
  done = true;
  cutter.join();
  ::close(base);
  EXPECT_THAT(targets, ::testing::IsSupersetOf({"//update-check.php", "/patch"}));
}

}  // namespace
