// The mistakes a vendor makes on a launch day, against the real update-server binary on real
// folders: signing times that players would refuse, a forgotten or wrong key, a disk too small,
// a share asked again, a platform name no bootstrap sends, temporaries that a planted link
// would lead elsewhere, a look-up that fails, and what status, labels and errors tell.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <rapidjson/document.h>

#include "base/utc_time.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"
#include "support/update_server_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessResult;
using test_support::TempDir;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::sha1_of;

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Every file below the folder with the SHA-1 of its bytes; the lock file holds nothing, and
// the change count how many commands ran, whatever they came to: both are left out.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != ".publish.lck" && name != ".change-count") {
      files[fs::relative(entry.path(), folder).string()] =
          sha1_of(test_support::read_file(entry.path()));
    }
  }
  return files;
}

class PublishGuardTest : public testing::Test {
 protected:
  PublishGuardTest() {
    for (unsigned i = 0; i < 5; ++i) {
      std::string release = i == 0 ? test_support::random_bytes(100'000, 71) : releases_.back();
      if (i > 0)
        release.replace(i * 500, 32, test_support::random_bytes(32, 80 + i));
      releases_.push_back(std::move(release));
    }
  }

  std::string os_folder() const { return folder_ / "linux"; }

  ProcessResult run(const std::vector<std::string>& args) {
    return test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
  }

  // The release as a file of its own to publish, signed at the time given by the key given.
  std::string release_file(std::size_t release,
                           std::optional<std::uint64_t> signed_at = std::nullopt,
                           const test_support::MinisignKey* key = nullptr) {
    const std::string file = files_ / ("release-" + std::to_string(files_made_++));
    test_support::write_file(file, releases_[release]);
    if (signed_at)
      (key ? *key : key_).sign_at(file, *signed_at);
    return file;
  }

  ProcessResult publish(const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--folder", folder_.path(), "--os", "linux",
                                     "--file",  file};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::vector<std::string> with_key() const { return {"--public-key", key_.public_key_file()}; }

  std::string in_place() const { return test_support::read_file(os_folder() + "/launcher"); }

  TempDir folder_;
  TempDir files_;
  const test_support::MinisignKey key_ =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  std::vector<std::string> releases_;
  int files_made_ = 0;
};

// A signature from the future would hold back every later release from whoever installed it,
// and one from before the release in place is refused by every player who has that one: both
// are refused with their times in UTC, nothing published; a clock a little ahead passes, and
// the way out after a release signed in the future is explicit.
TEST_F(PublishGuardTest, SigningTimesThatPlayersWouldRefuseAreRefused) {
  const std::uint64_t now = seconds_now();
  const std::uint64_t ten_years = 10ull * 365 * 24 * 3600;
  const struct {
    const char* name;
    std::optional<std::uint64_t> in_place_signed_at;  // none: the first release
    std::uint64_t signed_at;
    std::vector<std::string> extra;
    std::vector<std::string> says;  // empty: published
  } rows[] = {
      {"ten years ahead",
       std::nullopt,
       now + ten_years,
       {},
       {"lies in the future", shared::utc_time_text(now + ten_years)}},
      {"an hour ahead",
       std::nullopt,
       now + 3600,
       {},
       {"lies in the future", shared::utc_time_text(now + 3600), "300 s"}},
      {"four minutes ahead", std::nullopt, now + 240, {}, {}},
      {"before the release in place",
       now - 60,
       now - 3600,
       {},
       {"is earlier than that of the release in place", shared::utc_time_text(now - 3600),
        "signed at " + shared::utc_time_text(now - 60),
        "every player who has that release would refuse this one"}},
      {"at the same second as the release in place", now - 60, now - 60, {}, {}},
      {"ten years ahead, accepted on purpose",
       std::nullopt,
       now + ten_years,
       {"--accept-any-signing-time"},
       {}},
      {"before the one in place, accepted on purpose",
       now + ten_years,
       now,
       {"--accept-any-signing-time"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(os_folder());
    if (row.in_place_signed_at) {
      const auto first =
          publish(release_file(0, *row.in_place_signed_at),
                  {"--public-key", key_.public_key_file(), "--accept-any-signing-time"});
      ASSERT_EQ(first.exit_status, 0) << first.err;
    }
    std::vector<std::string> extra = with_key();
    extra.insert(extra.end(), row.extra.begin(), row.extra.end());
    const auto published = publish(release_file(1, row.signed_at), extra);
    if (row.says.empty()) {
      EXPECT_EQ(published.exit_status, 0) << published.err;
      EXPECT_TRUE(in_place() == releases_[1]);
      if (!row.extra.empty()) {
        EXPECT_THAT(published.out, HasSubstr("signing time not checked"));
      }
      continue;
    }
    EXPECT_EQ(published.exit_status, 1);
    for (const std::string& said : row.says)
      EXPECT_THAT(published.err, HasSubstr(said));
    EXPECT_THAT(published.err, HasSubstr("sign the release again now"));
    EXPECT_THAT(published.out, Not(HasSubstr("added")));
    EXPECT_TRUE(row.in_place_signed_at ? in_place() == releases_[0]
                                       : !fs::exists(os_folder() + "/launcher"));
  }
}

// The folder keeps the key of its first signed release; from then on a forgotten --public-key
// is no longer a way to put an unsigned file, or one of another key, over signed releases, and
// another key takes its place only when asked to.
TEST_F(PublishGuardTest, TheFolderKeepsTheKeyOfItsFirstSignedRelease) {
  const test_support::MinisignKey other(files_.path(), "other");
  const std::uint64_t now = seconds_now();
  // A folder that has only ever been unsigned goes on as before.
  ASSERT_EQ(publish(release_file(0)).exit_status, 0);
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> extra;
    std::vector<std::string> says;  // on standard error when refused, else on standard output
    int status;
    std::size_t in_place;
  } steps[] = {
      {"unsigned over unsigned", release_file(1), {}, {}, 0, 1},
      {"the first signed release without its key",
       release_file(2, now - 50),
       {},
       {"the folder has no key of its own yet: give --public-key FILE"},
       1,
       1},
      {"the first signed release with its key",
       release_file(2, now - 50),
       with_key(),
       {"the folder's keys are now generation 1: key " + key_.key_id() + " (linux/.public-key)"},
       0,
       2},
      {"an unsigned release, the key forgotten",
       release_file(3),
       {},
       {"the folder's releases are signed with its keys (generation 1: key " + key_.key_id() + ")",
        "this one has no signature"},
       1,
       2},
      {"a release of another key, the key forgotten",
       release_file(3, now - 40, &other),
       {},
       {"the signature is by key " + other.key_id() +
        ", which is not on the folder's list (generation 1: key " + key_.key_id() + ")"},
       1,
       2},
      {"a release of the folder's key, the key forgotten",
       release_file(3, now - 30),
       {},
       {"signature verified with key " + key_.key_id()},
       0,
       3},
      {"another key in the key's place",
       release_file(4, now - 20, &other),
       {"--public-key", other.public_key_file()},
       {"the list given leaves out key " + key_.key_id() + ", generation 1 on the folder's list",
        "give --replace-key-list too"},
       1,
       3},
      {"the key replaced on purpose",
       release_file(4, now - 20, &other),
       {"--public-key", other.public_key_file(), "--replace-key-list"},
       {"the folder's list was generation 1: key " + key_.key_id() +
        "; it is now generation 1: key " + other.key_id()},
       0,
       4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto published = publish(step.file, step.extra);
    EXPECT_EQ(published.exit_status, step.status) << published.err;
    for (const std::string& said : step.says)
      EXPECT_THAT(step.status == 0 ? published.out : published.err, HasSubstr(said));
    EXPECT_TRUE(in_place() == releases_[step.in_place]);
  }
  EXPECT_EQ(test_support::read_file(os_folder() + "/.public-key"),
            test_support::read_file(other.public_key_file()));
  const auto status = run({"status", "--folder", folder_.path()});
  EXPECT_THAT(status.out, HasSubstr(" by key " + other.key_id() +
                                    ", generation 1 on the folder's list\n  key       "
                                    "generation 1: key " +
                                    other.key_id() + "\n"));

  // A folder of signed releases from before the key was kept: an unsigned one is refused all
  // the same, since the release in place is signed.
  fs::remove(os_folder() + "/.public-key");
  const auto unsigned_over_signed = publish(release_file(0));
  EXPECT_EQ(unsigned_over_signed.exit_status, 1);
  EXPECT_THAT(unsigned_over_signed.err, HasSubstr("the release in place is signed"));
  EXPECT_TRUE(in_place() == releases_[4]);
}

// The folder's keys are an ordered list, as a bootstrap's are, and publish weighs them as
// the bootstraps do: a key not on the list is refused, an earlier generation than the release
// in place's is refused whatever its time, a later one passes whatever its time, and within one
// generation the times decide. The list takes keys added at its end; one that leaves a key out
// or orders them otherwise would have publish disagree with the bootstraps, and takes the
// folder's list's place only when asked to. A publish refused changes no list.
TEST_F(PublishGuardTest, TheFolderWeighsItsKeysByTheirPlaceOnItsList) {
  const test_support::MinisignKey second =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-2");
  const test_support::MinisignKey third =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-3");
  const test_support::MinisignKey replacement(files_.path(), "replacement");
  const auto list = [&](const std::string& name, const std::string& text) {
    test_support::write_file(files_ / name, text);
    return files_ / name;
  };
  const auto pub = [](const test_support::MinisignKey& key) {
    return test_support::read_file(key.public_key_file());
  };
  // .pub files one after another, and the bootstraps' form: base64 lines and spaces.
  const std::string first_two = list("first-two", pub(key_) + pub(second));
  const std::string all_three =
      list("all-three", "# the keys of the bootstraps, in order\n" + key_.public_key() + " " +
                            second.public_key() + "\r\n" + third.public_key() + "\n");
  const std::string reordered = list("reordered", pub(second) + pub(key_) + pub(third));
  const std::string from_second = list("from-second", pub(second) + pub(third));
  const std::string new_successor =
      list("new-successor", pub(key_) + pub(second) + pub(replacement));
  const auto names = [](const test_support::MinisignKey& key, unsigned generation) {
    return "key " + key.key_id() + ", generation " + std::to_string(generation);
  };
  const std::uint64_t now = seconds_now();
  const std::uint64_t day = 86400;
  const struct {
    const char* name;
    std::size_t release;
    const test_support::MinisignKey* signer;
    std::uint64_t signed_at;
    std::vector<std::string> extra;
    std::vector<std::string> says;  // on standard error when refused, else on standard output
    int status;
    std::size_t in_place;
    std::string recorded;  // the list file the folder's list is a copy of
  } steps[] = {
      {"the first release, with the list of two",
       0,
       &key_,
       now - 2 * day,
       {"--public-key", first_two},
       {"the folder's keys are now generation 1: key " + key_.key_id() + ", generation 2: key " +
        second.key_id() + " (linux/.public-key)"},
       0,
       0,
       first_two},
      {"a key not on the list",
       4,
       &third,
       now,
       {},
       {"the signature is by key " + third.key_id() +
        ", which is not on the folder's list (generation 1: key " + key_.key_id() +
        ", generation 2: key " + second.key_id() +
        "): every bootstrap built with that list "
        "refuses it"},
       1,
       0,
       first_two},
      {"a later generation, signed a day before the release in place",
       1,
       &second,
       now - 3 * day,
       {},
       {"signature verified with " + names(second, 2) + " on the folder's list, later than " +
        names(key_, 1) + ", of the release in place"},
       0,
       1,
       first_two},
      {"an earlier generation, signed later",
       4,
       &key_,
       now,
       {},
       {"the signature is by " + names(key_, 1) + " on the folder's list, earlier than " +
        names(second, 2) + ", which signed the release in place (" + sha1_of(releases_[1]) +
        "): every player who has that release refuses this one"},
       1,
       1,
       first_two},
      {"an earlier generation, any signing time accepted",
       4,
       &key_,
       now,
       {"--accept-any-signing-time"},
       {"earlier than " + names(second, 2)},
       1,
       1,
       first_two},
      {"the same generation, signed before the release in place",
       4,
       &second,
       now - 4 * day,
       {},
       {"is earlier than that of the release in place"},
       1,
       1,
       first_two},
      {"a later generation from the future, with a list that adds it",
       4,
       &third,
       now + 3650 * day,
       {"--public-key", all_three},
       {"lies in the future"},
       1,
       1,
       first_two},
      {"a list in another order",
       4,
       &second,
       now,
       {"--public-key", reordered},
       {"the list given has key " + second.key_id() +
            " as generation 1, where the folder's list "
            "has key " +
            key_.key_id(),
        "give --replace-key-list too"},
       1,
       1,
       first_two},
      {"a list without the first generation",
       4,
       &second,
       now,
       {"--public-key", from_second},
       {"the list given leaves out " + names(key_, 1) + " on the folder's list"},
       1,
       1,
       first_two},
      {"a list that adds a key at its end, and a release of it signed before the one in place",
       2,
       &third,
       now - 5 * day,
       {"--public-key", all_three},
       {"the folder's list adds key " + third.key_id() + " as generation 3 (linux/.public-key)",
        "later than " + names(second, 2)},
       0,
       2,
       all_three},
      {"the successor replaced, not asked to",
       4,
       &replacement,
       now,
       {"--public-key", new_successor},
       {"the list given leaves out " + names(third, 3) + " on the folder's list"},
       1,
       2,
       all_three},
      {"the successor replaced on purpose",
       3,
       &replacement,
       now - 6 * day,
       {"--public-key", new_successor, "--replace-key-list"},
       {"it is now generation 1: key " + key_.key_id() + ", generation 2: key " + second.key_id() +
            ", generation 3: key " + replacement.key_id(),
        "signed by key " + third.key_id() + ", which is not on the list: it holds nothing back"},
       0,
       3,
       new_successor},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto published =
        publish(release_file(step.release, step.signed_at, step.signer), step.extra);
    EXPECT_EQ(published.exit_status, step.status) << published.err;
    for (const std::string& said : step.says)
      EXPECT_THAT(step.status == 0 ? published.out : published.err, HasSubstr(said));
    EXPECT_TRUE(in_place() == releases_[step.in_place]);
    EXPECT_EQ(test_support::read_file(os_folder() + "/.public-key"),
              test_support::read_file(step.recorded));
  }
  const auto status = run({"status", "--folder", folder_.path()});
  EXPECT_THAT(status.out,
              HasSubstr(" by key " + replacement.key_id() +
                        ", generation 3 on the folder's list\n" + "  key       generation 1: key " +
                        key_.key_id() + "\n" + "  key       generation 2: key " + second.key_id() +
                        "\n" + "  key       generation 3: key " + replacement.key_id() + "\n"));
}

// A list that is no list of keys is refused with the line at fault, and so is a folder's list
// damaged since: nothing is published with it.
TEST_F(PublishGuardTest, AKeyListThatIsNoListIsRefusedWithItsLine) {
  const test_support::MinisignKey second =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update-2");
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } rows[] = {
      {"empty", "", "malformed key list: it holds no key"},
      {"comments alone", "untrusted comment: minisign public key\n# none\n",
       "malformed key list: it holds no key"},
      {"a signature in its place", test_support::read_file(release_file(0, 1) + ".minisig"),
       "line 2, key 1: malformed public key: holds 74 bytes, expected 42"},
      {"a word that is no key", key_.public_key() + "\n" + second.public_key() + " update-3.pub\n",
       "line 2, key 3: malformed public key"},
      {"one key twice", key_.public_key() + " " + key_.public_key(),
       "malformed key list: keys 1 and 2 have the same key id, " + key_.key_id()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = files_ / "list";
    test_support::write_file(file, row.text);
    const auto refused = publish(release_file(0, seconds_now()), {"--public-key", file});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_THAT(refused.err, HasSubstr("key list \"" + file + "\": " + row.says));
    EXPECT_FALSE(fs::exists(os_folder() + "/launcher"));
  }
  ASSERT_EQ(publish(release_file(0, seconds_now() - 10), with_key()).exit_status, 0);
  test_support::write_file(os_folder() + "/.public-key", "untrusted comment: damaged\n");
  const auto damaged = publish(release_file(1, seconds_now()));
  EXPECT_EQ(damaged.exit_status, 1);
  EXPECT_THAT(damaged.err, HasSubstr("the folder's keys: key list \"" + os_folder() +
                                     "/.public-key\": malformed key list: it holds no key"));
  EXPECT_TRUE(in_place() == releases_[0]);
  const auto status = run({"status", "--folder", folder_.path()});
  EXPECT_EQ(status.exit_status, 1);
  const auto without_list = publish(release_file(1, seconds_now()), {"--replace-key-list"});
  EXPECT_EQ(without_list.exit_status, 2);
  EXPECT_THAT(without_list.err, HasSubstr("--replace-key-list needs --public-key FILE"));
}

// The release in place published again keeps its share, whatever --rollout says: the command
// that changes a share is named; without --rollout, or with the same share, a re-run is fine.
TEST_F(PublishGuardTest, TheReleaseInPlacePublishedAgainKeepsItsShare) {
  ASSERT_EQ(publish(release_file(0)).exit_status, 0);
  const std::string second = release_file(1);
  ASSERT_EQ(publish(second, {"--rollout", "10"}).exit_status, 0);
  const std::string state = test_support::read_file(os_folder() + "/.rollout");
  const auto wider = publish(second, {"--rollout", "50"});
  EXPECT_EQ(wider.exit_status, 1);
  EXPECT_THAT(wider.err, AllOf(HasSubstr("is in place already, offered to 10 % of players"),
                               HasSubstr("update-server rollout --folder DIR --os linux "
                                         "--percent 50")));
  EXPECT_EQ(test_support::read_file(os_folder() + "/.rollout"), state);
  for (const std::vector<std::string>& again :
       {std::vector<std::string>{}, std::vector<std::string>{"--rollout", "10"}}) {
    const auto rerun = publish(second, again);
    EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_THAT(rerun.out, HasSubstr("already in place"));
    EXPECT_EQ(test_support::read_file(os_folder() + "/.rollout"), state);
  }
  // A release in place with no state of its own reached every player: a share for it is
  // refused too, instead of cutting it down to one with nothing for the others.
  fs::remove(os_folder() + "/.rollout");
  const auto narrowed = publish(second, {"--rollout", "30"});
  EXPECT_EQ(narrowed.exit_status, 1);
  EXPECT_THAT(narrowed.err, HasSubstr("it reached every player"));
  EXPECT_FALSE(fs::exists(os_folder() + "/.rollout"));
}

// Only the names a bootstrap sends make a platform's folder: any other would be published to
// and never asked for. Every command says which names there are, and makes nothing.
TEST_F(PublishGuardTest, OnlyThePlatformNamesABootstrapSendsAreTaken) {
  const std::string file = release_file(0);
  for (const char* os : {"mac", "darwin", "macOS", "Linux", "win64"}) {
    SCOPED_TRACE(os);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"publish", "--folder", folder_.path(), "--os", os, "--file",
                                   file},
          std::vector<std::string>{"prune", "--folder", folder_.path(), "--os", os},
          std::vector<std::string>{"rollout", "--folder", folder_.path(), "--os", os, "--halt"},
          std::vector<std::string>{"status", "--folder", folder_.path(), "--os", os}}) {
      SCOPED_TRACE(args.front());
      const auto refused = run(args);
      EXPECT_EQ(refused.exit_status, 1);
      EXPECT_THAT(refused.err, HasSubstr("--os takes linux, macos or windows"));
    }
    EXPECT_FALSE(fs::exists(folder_ / os));
  }
}

// The usage names every command, and each command's own help is there.
TEST_F(PublishGuardTest, TheUsageListsEveryCommand) {
  const auto usage = run({"--help"});
  EXPECT_EQ(usage.exit_status, 0);
  for (const char* command : {"publish", "prune", "rollout", "status"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(usage.out, HasSubstr("update-server " + std::string(command) + " --folder DIR"));
    const auto help = run({command, "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: update-server " + std::string(command)));
  }
}

// A system call that fails is told in the system's own words, with the path it failed on,
// never in the bootstrap's debug form.
TEST_F(PublishGuardTest, SystemErrorsAreToldInPlainWordsWithTheirPath) {
  const std::string missing = files_ / "missing-launcher";
  const std::string not_a_folder = files_ / "a-file";
  test_support::write_file(not_a_folder, "");
  fs::create_directories(os_folder());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } rows[] = {
      {"a launcher that is not there",
       {"publish", "--folder", folder_.path(), "--os", "linux", "--file", missing},
       "\"" + missing + "\": No such file or directory"},
      {"a key file that is not there",
       {"publish", "--folder", folder_.path(), "--os", "linux", "--file", release_file(0, 1),
        "--public-key", missing},
       "\"" + missing + "\": No such file or directory"},
      {"a platform folder where a file is",
       {"prune", "--folder", files_.path(), "--os", "linux"},
       "\"" + files_ / "linux" + "\": "},
  };
  test_support::write_file(files_ / "linux", "not a folder");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto failed = run(row.args);
    EXPECT_EQ(failed.exit_status, 1);
    EXPECT_THAT(failed.err, HasSubstr(row.says));
    EXPECT_THAT(failed.err, Not(HasSubstr("Os {")));
    EXPECT_THAT(failed.err, Not(HasSubstr("kind:")));
  }
}

// A publish that the disk cannot hold is refused before it writes anything, saying how much it
// needs: here a second release of 2 MiB on a file system of 6 MiB (a small tmpfs in a mount
// namespace of its own), which takes the copy, the copy of the release it replaces and a patch.
// On a larger one the same publish goes through.
TEST_F(PublishGuardTest, APublishTheDiskCannotHoldIsRefusedBeforeItWritesAnything) {
  releases_[0] = test_support::random_bytes(2 << 20, 91);
  releases_[1] = releases_[0];
  releases_[1].replace(1 << 20, 64, test_support::random_bytes(64, 92));
  const std::string first = release_file(0);
  const std::string second = release_file(1);
  const TempDir mount_point;
  const std::string script = R"(
set -u
mount -t tmpfs -o size=6m tmpfs "$MOUNT" || exit 90
mkdir "$MOUNT/releases"
publish() { "$SERVER" publish --folder "$MOUNT/releases" --os linux --file "$1"; }
publish "$FIRST" >"$OUT/first.out" 2>"$OUT/first.err"; echo $? >"$OUT/first.status"
publish "$SECOND" >"$OUT/small.out" 2>"$OUT/small.err"; echo $? >"$OUT/small.status"
cp -a "$MOUNT/releases" "$OUT/small-after"
mount -o remount,size=12m "$MOUNT" || exit 91
publish "$SECOND" >"$OUT/large.out" 2>"$OUT/large.err"; echo $? >"$OUT/large.status"
)";
  const auto ran = test_support::run_process(
      "/usr/bin/unshare", {.args = {"--mount", "--propagation", "private", "sh", "-c", script},
                           .env = {{"MOUNT", mount_point.path()},
                                   {"SERVER", UPDATE_SERVER_PATH},
                                   {"FIRST", first},
                                   {"SECOND", second},
                                   {"OUT", files_.path()}}});
  ASSERT_EQ(ran.exit_status, 0) << "a private mount namespace with a tmpfs (as root): " << ran.err;
  const auto read = [&](const std::string& name) { return test_support::read_file(files_ / name); };
  ASSERT_EQ(read("first.status"), "0\n") << read("first.err");
  EXPECT_EQ(read("small.status"), "1\n");
  EXPECT_THAT(read("small.err"),
              AllOf(HasSubstr("not enough space on the file system of"),
                    HasSubstr("this publish needs up to 6.1 MiB (2.1 MiB for the release, 2.0 MiB "
                              "for the copy in previous/ of the one it replaces, 2.1 MiB for its "
                              "patches) and "),
                    HasSubstr("nothing was written")));
  EXPECT_THAT(read("small.out"), Not(HasSubstr("added")));
  // The folder as the first publish left it: the release, its rollout's state, nothing more.
  const auto after = snapshot(files_ / "small-after");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at("linux/launcher"), sha1_of(releases_[0]));
  EXPECT_EQ(read("large.status"), "0\n") << read("large.err");
  EXPECT_THAT(read("large.out"), HasSubstr("patch from " + sha1_of(releases_[0])));
}

// A run that fails anyway (the disk filled by another program meanwhile) takes away what it
// wrote, and tells no URL to fetch ahead: none of its files is named by any answer.
TEST_F(PublishGuardTest, ARunThatFailsPartWayLeavesNothingOfItsOwn) {
  ASSERT_EQ(publish(release_file(0)).exit_status, 0);
  const auto before = snapshot(folder_.path());
  const std::string patch =
      os_folder() + "/patches/." + sha1_of(releases_[0]) + "-" + sha1_of(releases_[1]) + ".zst.new";
  const auto failed = test_support::run_process(
      STRACE_PATH, {.args = {"-f", "-qq", "-o", "/dev/null", "-P", patch, "-e", "trace=write", "-e",
                             "inject=write:error=ENOSPC", UPDATE_SERVER_PATH, "publish", "--folder",
                             folder_.path(), "--os", "linux", "--file", release_file(1)},
                    .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_THAT(failed.err, HasSubstr("No space left on device"));
  EXPECT_THAT(failed.out, Not(HasSubstr("added")));
  EXPECT_EQ(snapshot(folder_.path()), before);
  EXPECT_FALSE(fs::exists(os_folder() + "/" + sha1_of(releases_[1])));
  const auto rerun = publish(release_file(1));
  EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
  EXPECT_THAT(rerun.out, HasSubstr("added /releases/linux/" + sha1_of(releases_[1])));
}

// Whatever is left at the name of a temporary a command writes, a link to a file of root's
// among them, is taken away and never followed: the file it led to keeps its bytes. Here in a
// spool folder of another user for --urls, and at every temporary of the release folder.
TEST_F(PublishGuardTest, TemporariesAreMadeNewAndNeverFollowALink) {
  const std::uint64_t now = seconds_now();
  ASSERT_EQ(publish(release_file(0, now - 10), with_key()).exit_status, 0);
  const std::string victim = files_ / "victim";
  test_support::write_file(victim, "root's own\n", 0600);
  const std::string spool = files_ / "spool";
  fs::create_directories(spool);
  ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
  const std::string second = release_file(1, now);
  const std::string second_folder = os_folder() + "/" + sha1_of(releases_[1]) + "/" +
                                    sha1_of(test_support::read_file(second + ".minisig"));
  fs::create_directories(second_folder);
  fs::create_directories(os_folder() + "/previous");
  fs::create_directories(os_folder() + "/patches");
  const std::vector<std::string> planted = {
      spool + "/.purge.txt.new",
      os_folder() + "/.release.new",
      second_folder + "/.launcher.minisig.new",
      os_folder() + "/previous/." + sha1_of(releases_[0]) + ".new",
      os_folder() + "/patches/." + sha1_of(releases_[0]) + "-" + sha1_of(releases_[1]) + ".zst.new",
      os_folder() + "/.rollout.new",
      os_folder() + "/.launcher.minisig.new",
      os_folder() + "/.launcher.new",
      os_folder() + "/.retired.new",
  };
  for (const std::string& link : planted)
    fs::create_symlink(victim, link);
  const auto published =
      publish(second, {"--urls", spool + "/purge.txt", "--grace", "0", "--rollout", "100"});
  EXPECT_EQ(published.exit_status, 0) << published.err;
  EXPECT_EQ(test_support::read_file(victim), "root's own\n");
  EXPECT_THAT(test_support::read_file(spool + "/purge.txt"),
              HasSubstr("changed /releases/linux/launcher\n"));
  EXPECT_TRUE(in_place() == releases_[1]);
  for (const std::string& link : planted) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(fs::is_symlink(link));
  }
}

// A look-up that fails for another reason than "not there" (an I/O error) fails the prune with
// the path and the reason: taken for "absent", it let a retired folder drop out of the record
// of retired files, whose grace period then started again.
TEST_F(PublishGuardTest, ALookUpThatFailsStopsThePruneBeforeItForgetsWhatIsRetired) {
  const std::uint64_t now = seconds_now();
  const std::string first_signing = release_file(0, now - 60);
  ASSERT_EQ(publish(first_signing, with_key()).exit_status, 0);
  const std::string first_folder = "linux/" + sha1_of(releases_[0]) + "/" +
                                   sha1_of(test_support::read_file(first_signing + ".minisig"));
  // Signed again: the first signature's folder is retired.
  ASSERT_EQ(publish(release_file(0, now)).exit_status, 0);
  const std::string record_path = os_folder() + "/.retired";
  std::string record = test_support::read_file(record_path);
  const std::string retired_line = " " + first_folder.substr(6) + "\n";
  ASSERT_THAT(record, HasSubstr(retired_line));
  // Retired 16 minutes ago: the next prune removes it.
  record = std::to_string(now - 16 * 60) + retired_line;
  test_support::write_file(record_path, record);
  const std::vector<std::string> prune = {UPDATE_SERVER_PATH, "prune", "--folder",
                                          folder_.path(),     "--os",  "linux"};
  // The look-up of the release's own folder, which holds the retired one: the second status of
  // that path, after the listing of the platform's folder took the first.
  std::vector<std::string> traced = {"-f", "-qq",
                                     "-o", "/dev/null",
                                     "-P", os_folder() + "/" + sha1_of(releases_[0]),
                                     "-e", "trace=newfstatat",
                                     "-e", "inject=newfstatat:error=EIO:when=2"};
  traced.insert(traced.end(), prune.begin(), prune.end());
  const auto failed = test_support::run_process(
      STRACE_PATH, {.args = traced, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_THAT(failed.err, AllOf(HasSubstr("Input/output error"), HasSubstr(folder_.path())));
  EXPECT_EQ(test_support::read_file(record_path), record);
  EXPECT_TRUE(fs::exists(folder_ / first_folder));

  const auto pruned = run({prune.begin() + 1, prune.end()});
  EXPECT_EQ(pruned.exit_status, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("removed /releases/" + first_folder + "/launcher\n"));
  EXPECT_FALSE(fs::exists(folder_ / first_folder));
}

// Status shows what a folder that the other tests make serves: a labelled, signed release
// halted at a share over a stable one, its patch base, a signature retired when the release
// was signed again, the folder's key and the disk; the JSON form gives the same to scripts.
TEST_F(PublishGuardTest, StatusShowsWhatTheFolderServes) {
  const std::uint64_t now = seconds_now();
  ASSERT_EQ(publish(release_file(0, now - 100),
                    {"--public-key", key_.public_key_file(), "--label", "1.4.1"})
                .exit_status,
            0);
  const std::string first_signing = release_file(1, now - 50);
  const auto second = publish(first_signing, {"--rollout", "25", "--label", "1.4.2"});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("/launcher (1.4.2, 100000 bytes)"));
  ASSERT_EQ(run({"rollout", "--folder", folder_.path(), "--os", "linux", "--halt"}).exit_status, 0);
  const std::string signed_again = release_file(1, now);
  ASSERT_EQ(publish(signed_again).exit_status, 0);
  const std::string sha0 = sha1_of(releases_[0]);
  const std::string sha1 = sha1_of(releases_[1]);
  const std::string signature = test_support::read_file(signed_again + ".minisig");
  const std::string retired =
      "linux/" + sha1 + "/" + sha1_of(test_support::read_file(first_signing + ".minisig"));

  const auto shown = run({"status", "--folder", folder_.path()});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  const std::string patch_size =
      std::to_string(fs::file_size(os_folder() + "/patches/" + sha0 + "-" + sha1 + ".zst"));
  EXPECT_THAT(
      shown.out,
      AllOf(HasSubstr("linux\n  release   1.4.2 (" + sha1 + "), 100000 bytes, linux/" + sha1 + "/" +
                      sha1_of(signature) + "/launcher\n"),
            HasSubstr("  signed    " + shared::utc_time_text(now) + " by key " + key_.key_id() +
                      ", generation 1 on the folder's list\n  key       generation 1: key " +
                      key_.key_id() + "\n"),
            HasSubstr("  rollout   25 % of players, halted; the others get 1.4.1 (" + sha0 + ")\n"),
            HasSubstr("  base      " + sha0 + ", a patch of " + patch_size + " bytes\n"),
            HasSubstr("  retired   " + retired + ", since "), HasSubstr("  disk      ")));
  EXPECT_THAT(shown.out, Not(HasSubstr("macos")));

  const auto json = run({"status", "--folder", folder_.path(), "--os", "linux", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.err;
  rapidjson::Document document;
  ASSERT_FALSE(document.Parse(json.out.c_str()).HasParseError()) << json.out;
  const auto& platform = document["platforms"][0];
  EXPECT_STREQ(platform["os"].GetString(), "linux");
  EXPECT_STREQ(platform["release"]["sha1"].GetString(), sha1.c_str());
  EXPECT_STREQ(platform["release"]["label"].GetString(), "1.4.2");
  EXPECT_EQ(platform["release"]["signed_at"].GetUint64(), now);
  EXPECT_EQ(platform["release"]["signed_generation"].GetUint(), 1u);
  ASSERT_TRUE(platform.HasMember("keys") && platform["keys"].IsArray());
  EXPECT_EQ(platform["keys"].Size(), 1u);
  EXPECT_EQ(platform["keys"][0]["generation"].GetUint(), 1u);
  EXPECT_STREQ(platform["keys"][0]["key_id"].GetString(), key_.key_id().c_str());
  EXPECT_EQ(platform["rollout"]["percent"].GetInt(), 25);
  EXPECT_TRUE(platform["rollout"]["halted"].GetBool());
  EXPECT_STREQ(platform["rollout"]["stable"]["label"].GetString(), "1.4.1");
  EXPECT_STREQ(platform["patches"][0]["from"].GetString(), sha0.c_str());
  EXPECT_STREQ(platform["retired"][0]["path"].GetString(), retired.c_str());
  EXPECT_EQ(platform["retired"][0]["goes_after"].GetInt64(),
            platform["retired"][0]["since"].GetInt64() + 900);
  EXPECT_GT(platform["disk_used"].GetUint64(), 200'000u);

  const auto nothing = run({"status", "--folder", folder_.path(), "--os", "windows"});
  EXPECT_EQ(nothing.exit_status, 1);
  EXPECT_THAT(nothing.err, HasSubstr("the folder has nothing for \"windows\""));
}

// A label names a release for people, bounded so that it fits a log line or a metric's label
// whatever a vendor types; one that is not is refused before anything is done.
TEST_F(PublishGuardTest, ALabelIsShortAndPlain) {
  for (const std::string& label :
       {std::string(), std::string("1.4 2"), std::string(33, '1'), std::string("v\xc3\xa9"),
        std::string("1.4\n2"), std::string("\"1.4\"")}) {
    SCOPED_TRACE(label);
    const auto refused = publish(release_file(0), {"--label", label});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_THAT(refused.err, HasSubstr("--label takes 1 to 32 letters, digits and . _ + -"));
    EXPECT_FALSE(fs::exists(os_folder()));
  }
  const auto labelled = publish(release_file(0), {"--label", "2024.06+build.5-rc_1"});
  EXPECT_EQ(labelled.exit_status, 0) << labelled.err;
  EXPECT_THAT(test_support::read_file(os_folder() + "/.rollout"),
              HasSubstr("label " + sha1_of(releases_[0]) + " 2024.06+build.5-rc_1\n"));
}

// Two publishes within one second give the launcher in place one Last-Modified: a cache that
// revalidates by that date alone is never told that its copy of the earlier one is current.
TEST_F(PublishGuardTest, AReleaseWrittenLaterInTheSameSecondIsNeverNotModified) {
  ASSERT_EQ(publish(release_file(0)).exit_status, 0);
  ASSERT_EQ(publish(release_file(1)).exit_status, 0);
  const std::int64_t second = static_cast<std::int64_t>(seconds_now()) - 100;
  const auto set_time = [](const std::string& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  set_time(os_folder() + "/" + sha1_of(releases_[0]) + "/unsigned/launcher", second, 200'000'000);
  // The launcher in place is the same file as its content-named copy.
  set_time(os_folder() + "/launcher", second, 700'000'000);
  const TempDir pki_dir;
  const auto pki = test_support::make_localhost_pki(pki_dir.path());
  test_support::UpdateServerProcess server({.folder = folder_.path(),
                                            .cert_file = pki.cert_file,
                                            .key_file = pki.key_file,
                                            .extra_args = {}});
  httplib::Client client("127.0.0.1", server.http_port());
  const auto http_date = [](std::int64_t seconds) {
    const std::time_t time = seconds;
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text);
  };
  // What a cache kept of the first release: its Last-Modified, the same second. Asked with
  // HEAD: a 304 tells the file's length, and the client would look for a body after it.
  const auto revalidated =
      client.Head("/releases/linux/launcher", {{"If-Modified-Since", http_date(second)}});
  ASSERT_TRUE(revalidated) << httplib::to_string(revalidated.error());
  EXPECT_EQ(revalidated->status, 200);
  EXPECT_EQ(revalidated->get_header_value("Last-Modified"), http_date(second));
  EXPECT_EQ(revalidated->get_header_value("ETag"), "\"" + sha1_of(releases_[1]) + "\"");
  const auto later =
      client.Head("/releases/linux/launcher", {{"If-Modified-Since", http_date(second + 1)}});
  ASSERT_TRUE(later) << httplib::to_string(later.error());
  EXPECT_EQ(later->status, 304);
}

}  // namespace
