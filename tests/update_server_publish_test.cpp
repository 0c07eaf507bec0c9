// The update server's publish command, the real binary on real folders: the releases it keeps,
// the patches it builds and checks, the signatures it requires, and a folder that stays
// consistent for every check however early the command is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/sha1_text.h"
#include "base/system.h"
#include "server/catalog/files_lookup.h"
#include "server/catalog/release_catalog.h"
#include "server/check/update_decision.h"
#include "server/folder/release_folder.h"
#include "server/rollout/rollout_file.h"
#include "support/minisign_key.h"
#include "support/process.h"
#include "support/release_pair.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

using test_support::sha1_of;

// Releases one after another, each a rebuild of the one before.
std::vector<std::string> release_chain(std::size_t count, std::size_t size, unsigned seed) {
  // A count of 0 or 1 gives just this first release. The size must be above 64, because the
  // subtraction below is unsigned and would wrap.
  std::vector<std::string> chain{test_support::random_bytes(size, seed)};
  while (chain.size() < count) {
    std::string next = chain.back();
    // The rewritten 64 bytes move along with each release: with count 7 and size 300'000 the
    // second release changes at 1 * 300'000 / 8 = 37'500, the third at 75'000. The modulo keeps
    // the whole block inside the string, so the replacement does not lengthen it.
    const std::size_t at = (chain.size() * size / (count + 1)) % (next.size() - 64);
    next.replace(at, 64, test_support::random_bytes(64, seed + static_cast<unsigned>(at)));
    // Inserting in the middle shifts the second half, so a patch has to find moved bytes and not
    // just changed ones. Each release is size / 50 longer than the one before: 300'000, 306'000,
    // 312'000 bytes and so on.
    next.insert(next.size() / 2, test_support::random_bytes(size / 50, seed + 7));
    chain.push_back(std::move(next));
  }
  return chain;
}

// A missing folder gives an empty list, where the iterator alone would throw, so a test can ask
// about "previous" or "patches" whether or not a publish has made them. Directory order is
// unspecified, hence the unordered matchers on the results.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
  }
  return names;
}

// No file a publish writes on its way is left: they are named ".<name>.new".
void expect_no_temporaries(const std::string& folder) {
  // The walk goes down into subfolders, so the patches, the bases and the named copies are covered
  // as well as the top level. Unlike names_in, it throws when the folder does not exist.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".") && name.ends_with(".new")) << entry.path();
  }
}

// Runs the real publish command on releases_ and asks the server's own lookup code, in this
// process, what it would answer from the same folder. Googletest builds a new fixture for each
// test, so each starts with its own folders. The members are public because expect_consistent, a
// free function, uses them.
class PublishTest : public testing::Test {
 public:
  std::string os_folder() const { return releases_ / "linux"; }

  // Publishes the bytes as the new launcher with the options given.
  test_support::ProcessResult publish(const std::string& release,
                                      std::vector<std::string> extra = {}) {
    // The counter gives each publish an input file of its own, so a .minisig written for another
    // release is not found beside it. publish_signed in the kill test draws on the same counter.
    const std::string file = files_ / ("release-" + std::to_string(published_++));
    test_support::write_file(file, release);
    std::vector<std::string> args = {"publish", "--folder", releases_.path(), "--os", "linux",
                                     "--file",  file};
    args.insert(args.end(), extra.begin(), extra.end());
    // A failed publish is only reported through the result, so each caller has to check
    // exit_status itself.
    return test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
  }

  // The bytes the zstd program makes of a patch and its base.
  std::string apply_with_zstd(const std::string& base, const std::string& patch) {
    // The separate zstd program does the decoding, so a patch is judged by something other than
    // the server that made it. -f lets it overwrite the output left by an earlier call, and
    // --patch-from must name the exact base the patch was made against.
    const auto applied = test_support::run_process(
        ZSTD_PATH,
        {.args = {"-q", "-d", "-f", "--patch-from=" + base, patch, "-o", files_ / "applied"}});
    EXPECT_EQ(applied.exit_status, 0) << applied.err;
    return test_support::read_file(files_ / "applied");
  }

  // Googletest's ASSERT macros need a function that returns void, so a failure here goes to fatal.
  // The dereference below relies on the folder having opened.
  update_server::ReleaseFolder open_folder() {
    auto folder = update_server::ReleaseFolder::open(releases_.path());
    if (!folder)
      shared::fatal("opening the release folder: " + folder.error());
    return std::move(*folder);
  }

  // The update server's answer for a launcher with the bytes given, from the folder as it is.
  shared::UpdateResponse answer_for(const std::string& installed) {
    // Folder and catalog are built anew for each call, so nothing remembered from an earlier check
    // can hide a change on disk. The folder is declared first and so outlives the catalog made
    // from it.
    const auto folder = open_folder();
    update_server::ReleaseCatalog catalog(folder);
    return answer_for(catalog, installed);
  }

  // The same from a catalog that lives on, as the server's does, between checks.
  shared::UpdateResponse answer_for(update_server::ReleaseCatalog& catalog,
                                    const std::string& installed) {
    // The player is described by the SHA-1 and length of the bytes passed in, so a test chooses
    // what is installed simply by choosing those bytes.
    shared::UpdateRequest request{
        .bootstrap = {"/b", std::string(40, '0'), 1},
        .launcher = shared::model::FileSignature{"/l", sha1_of(installed), installed.size()},
        .os = "linux",
        .is_64_bit = true,
        .from_launcher = false};
    // The rollout states are new on each call, which leaves the catalog as the one thing that
    // lives on between checks. They are declared before the lookup because it keeps a pointer to
    // them.
    update_server::RolloutStates rollouts(catalog.folder().root());
    update_server::FilesLookup lookup(catalog, &rollouts);
    update_server::DecidedAnswer answer;
    // No server or socket is involved: decide_update fills in the answer, and its return value
    // tells whether it could decide. The base URL given here is the prefix that the expected URLs
    // repeat and that expect_consistent strips.
    const auto decided =
        update_server::decide_update({lookup, "127.0.0.1"}, request, "http://h/releases/", answer);
    EXPECT_TRUE(decided) << decided.error().text;
    return answer.response();
  }

  // The release folder and the input files are kept apart, so listings of the release folder show
  // what publish put there and not the tests' own inputs.
  TempDir releases_;
  TempDir files_;
  int published_ = 0;
};

// Seven releases are two more than the current one plus its five predecessors need minus one, so
// exactly the first must go: chain[6] is current, chain[1] to chain[5] stay, and chain[0] is
// dropped.
TEST_F(PublishTest, KeepsTheLastFiveReleasesAndAPatchFromEach) {
  const auto chain = release_chain(7, 300'000, 3);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE(i);
    // Without a grace period: what a publish retires goes at once.
    const auto run = publish(chain[i], {"--grace", "0"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("published linux/" + sha1_of(chain[i]) + "/unsigned/launcher"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of thousands of raw
    // bytes, which EXPECT_EQ would do.
    EXPECT_TRUE(test_support::read_file(os_folder() + "/launcher") == chain[i]);
  }
  const std::string current = sha1_of(chain.back());
  std::vector<std::string> previous, patches, named = {current};
  // The index runs from 1 to 5, so the patch made from chain[i] is stored at patches[i - 1]; the
  // loop further down depends on that offset.
  for (std::size_t i = 1; i + 1 < chain.size(); ++i) {
    previous.push_back(sha1_of(chain[i]));
    patches.push_back(sha1_of(chain[i]) + "-" + current + ".zst");
    named.push_back(sha1_of(chain[i]));
  }
  // The first release is the sixth before the last: dropped, with its patches and its copy.
  EXPECT_THAT(names_in(os_folder() + "/previous"), UnorderedElementsAreArray(previous));
  EXPECT_THAT(names_in(os_folder() + "/patches"), UnorderedElementsAreArray(patches));
  std::vector<std::string> in_folder = names_in(os_folder());
  // Entries such as "launcher", "previous" and "patches" share this folder, so only names that are
  // SHA-1 text, the folders of the named copies, are compared.
  std::erase_if(in_folder, [](const std::string& name) { return !shared::is_sha1_text(name); });
  EXPECT_THAT(in_folder, UnorderedElementsAreArray(named));
  for (std::size_t i = 1; i + 1 < chain.size(); ++i) {
    const std::string base = os_folder() + "/previous/" + sha1_of(chain[i]);
    EXPECT_TRUE(test_support::read_file(base) == chain[i]);
    EXPECT_TRUE(apply_with_zstd(base, os_folder() + "/patches/" + patches[i - 1]) == chain.back());
    // The check offers the patch to a launcher it was made from, of that size.
    const auto answer = answer_for(chain[i]);
    EXPECT_EQ(answer.url, "http://h/releases/linux/" + current + "/unsigned/launcher");
    ASSERT_TRUE(answer.patch);
    EXPECT_EQ(answer.patch->url, "http://h/releases/linux/patches/" + patches[i - 1]);
    EXPECT_EQ(answer.patch->from, sha1_of(chain[i]));
    EXPECT_EQ(answer.patch->sha1, current);
  }
  // A launcher too old for a patch still gets an answer, just without one. The empty URL on the
  // next line is the answer for a launcher that is already current.
  EXPECT_FALSE(answer_for(chain[0]).patch);
  EXPECT_TRUE(answer_for(chain.back()).url.empty());
}

TEST_F(PublishTest, AServersCatalogFollowsEachPublishAndFindsAPatchPutInPlaceLater) {
  const auto chain = release_chain(3, 300'000, 5);
  const std::string stranger = test_support::random_bytes(300'000, 6);
  const auto folder = open_folder();
  // The catalog is made before anything is published, so every release it offers below is one it
  // noticed on disk afterwards.
  update_server::ReleaseCatalog catalog(folder);
  ASSERT_EQ(publish(chain[0]).exit_status, 0);
  ASSERT_EQ(publish(chain[1]).exit_status, 0);
  const auto patch_url = [](const std::string& from, const std::string& to) {
    return "http://h/releases/linux/patches/" + sha1_of(from) + "-" + sha1_of(to) + ".zst";
  };
  const auto first = answer_for(catalog, chain[0]);
  ASSERT_TRUE(first.patch);
  EXPECT_EQ(first.patch->url, patch_url(chain[0], chain[1]));
  // Asking now matters: the catalog has already found no patch for this launcher when the files
  // appear later, so the later check shows that such a result does not stick.
  EXPECT_FALSE(answer_for(catalog, stranger).patch);

  ASSERT_EQ(publish(chain[2]).exit_status, 0);
  // Both older releases must get a patch straight to chain[2]. The patch to chain[1] offered
  // earlier to chain[0] would now lead to a release that is no longer in place.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto answer = answer_for(catalog, chain[i]);
    EXPECT_EQ(answer.url, "http://h/releases/linux/" + sha1_of(chain[2]) + "/unsigned/launcher");
    ASSERT_TRUE(answer.patch);
    EXPECT_EQ(answer.patch->url, patch_url(chain[i], chain[2]));
    EXPECT_EQ(answer.patch->sha1, sha1_of(chain[2]));
  }

  // A base and patch put in place by hand after a check found none are offered from then on.
  test_support::write_file(os_folder() + "/previous/" + sha1_of(stranger), stranger);
  // These five bytes are no zstd patch, yet they are offered with a length of 5. The check goes by
  // the file's name and size and does not decode it, so checking the contents is publish's work.
  test_support::write_file(
      os_folder() + "/patches/" + sha1_of(stranger) + "-" + sha1_of(chain[2]) + ".zst", "patch");
  const auto later = answer_for(catalog, stranger);
  ASSERT_TRUE(later.patch);
  EXPECT_EQ(later.patch->url, patch_url(stranger, chain[2]));
  EXPECT_EQ(later.patch->len, 5u);

  // The same release published again, signed now: the catalog that found no signature before
  // names the signature's folder from then on.
  const std::string signed_file = files_ / "signed";
  test_support::write_file(signed_file, chain[2]);
  // sign_release writes the signature beside the file as .minisig, where publish looks for it, and
  // returns its text. The SHA-1 of that text names the folder expected in the URL below.
  const std::string signature =
      test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update").sign_release(signed_file);
  const auto signed_run = test_support::run_process(
      UPDATE_SERVER_PATH,
      {.args = {"publish", "--folder", releases_.path(), "--os", "linux", "--file", signed_file,
                "--public-key", std::string(UPDATE_KEY_DIR) + "/update.pub"}});
  ASSERT_EQ(signed_run.exit_status, 0) << signed_run.err;
  // The release's own SHA-1 stays the same and only the next part of the path changes, from
  // "unsigned" to the SHA-1 of the signature.
  EXPECT_EQ(answer_for(catalog, chain[0]).url, "http://h/releases/linux/" + sha1_of(chain[2]) +
                                                   "/" + sha1_of(signature) + "/launcher");
}

TEST_F(PublishTest, KeepsOnlyPatchesUnderSixtyPercentOfTheRelease) {
  const std::string first = test_support::random_bytes(200'000, 1);
  const std::string unrelated = test_support::random_bytes(200'000, 2);
  ASSERT_EQ(publish(first).exit_status, 0);
  // Two unrelated random buffers share nothing and do not compress, so the patch comes out near
  // the full 200'000 bytes, far over the 120'000 that 60 % allows. Leaving a patch out is no
  // failure: the command exits with 0 and the release is offered whole.
  const auto run = publish(unrelated);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("no patch from " + sha1_of(first)));
  EXPECT_THAT(run.out, HasSubstr("not under 60 %"));
  EXPECT_THAT(names_in(os_folder() + "/patches"), testing::IsEmpty());
  EXPECT_FALSE(answer_for(first).patch);
  EXPECT_EQ(answer_for(first).url,
            "http://h/releases/linux/" + sha1_of(unrelated) + "/unsigned/launcher");
}

// A log gets a line as each patch is begun and one when it is done; a terminal gets each
// patch's progress on a line that updates, its outcome in its place; --quiet leaves the URLs.
TEST_F(PublishTest, ShowsEachPatchAsItGoesInALogOnATerminalAndNotAtAllWhenQuiet) {
  const auto chain = release_chain(4, 1'000'000, 5);
  ASSERT_EQ(publish(chain[0]).exit_status, 0);
  const auto logged = publish(chain[1]);
  ASSERT_EQ(logged.exit_status, 0) << logged.err;
  const std::string begun = "patch from " + sha1_of(chain[0]) + ": begun, from the release's " +
                            std::to_string(chain[1].size()) + " bytes\n";
  const std::string done = "patch from " + sha1_of(chain[0]) + ": ";
  ASSERT_THAT(logged.out, HasSubstr(begun));
  // The begun line must be followed directly by the outcome of the same patch. The assertion above
  // has to stop the test first, since a failed find would make this offset wrap around.
  EXPECT_THAT(logged.out.substr(logged.out.find(begun) + begun.size()), StartsWith(done));
  EXPECT_THAT(logged.out, HasSubstr(" of the release, made and checked in "));
  EXPECT_THAT(logged.out, Not(HasSubstr("\r")));

  // script(1) runs the command on a pseudo-terminal of its own; it shows line feeds as CR LF.
  const std::string file = files_ / "on-a-terminal";
  test_support::write_file(file, chain[2]);
  // -e makes script return the command's own exit status and -c hands it the command line, which a
  // shell parses, hence the quotes round the paths. Both output streams arrive through the
  // terminal, so a failure prints out and not err.
  const auto terminal = test_support::run_process(
      SCRIPT_PATH, {.args = {"-qec",
                             std::string(UPDATE_SERVER_PATH) + " publish --folder '" +
                                 releases_.path() + "' --os linux --file '" + file + "'",
                             "/dev/null"}});
  ASSERT_EQ(terminal.exit_status, 0) << terminal.out;
  for (const std::string& base : {sha1_of(chain[0]), sha1_of(chain[1])}) {
    SCOPED_TRACE(base);
    // The carriage return goes back to the start of the line and the escape sequence clears what
    // is left of the longer text before it. chain[2] has 1'040'000 bytes, about 0.99 MiB, so the
    // expected 0.9 is cut off and not rounded to 1.0.
    EXPECT_THAT(terminal.out, HasSubstr("\rpatch from " + base + ": 0.0 of 0.9 MiB\x1b[K"));
    EXPECT_THAT(terminal.out, HasSubstr("\rpatch from " + base + ": 0.9 of 0.9 MiB\x1b[K"));
    EXPECT_THAT(terminal.out, HasSubstr("\r\x1b[Kpatch from " + base + ": "));
  }
  EXPECT_THAT(terminal.out, Not(HasSubstr("begun")));

  const auto quiet = publish(chain[3], {"--quiet"});
  ASSERT_EQ(quiet.exit_status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  std::istringstream lines(quiet.out);
  int patches = 0;
  for (std::string line; std::getline(lines, line);) {
    // MatchesRegex has to match the whole line, so any progress or summary text left in quiet
    // output fails here.
    EXPECT_THAT(line, testing::MatchesRegex("(added|changed|retired|removed) /releases/.*"));
    patches += line.ends_with(".zst") && line.starts_with("added ");
  }
  // The fourth release gets one patch from each of the three before it.
  EXPECT_EQ(patches, 3);
}

TEST_F(PublishTest, WithAPublicKeyOnlyAReleaseItSignsIsPublished) {
  const auto key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  const test_support::MinisignKey other_key(files_.path(), "other");
  const std::string public_key = std::string(UPDATE_KEY_DIR) + "/update.pub";
  const auto chain = release_chain(2, 100'000, 9);
  // This release is published without a key so that something is in place for each refusal below
  // to leave untouched.
  ASSERT_EQ(publish(chain[0]).exit_status, 0);

  const std::string unsigned_file = files_ / "unsigned";
  test_support::write_file(unsigned_file, chain[1]);
  const std::string other_signed = files_ / "other-signed";
  test_support::write_file(other_signed, chain[1]);
  other_key.sign_release(other_signed);
  // Valid signatures by the key that every bootstrap would refuse as this launcher's.
  const std::string for_macos = files_ / "for-macos";
  test_support::write_file(for_macos, chain[1]);
  key.sign_release(for_macos, test_support::MinisignKey::Algorithm::Hashed, "launcher", "macos");
  // A trusted comment that would clear the operator's terminal if printed raw.
  const std::string with_escapes = files_ / "with-escapes";
  test_support::write_file(with_escapes, chain[1]);
  key.sign_release(with_escapes, test_support::MinisignKey::Algorithm::Hashed, "launcher",
                   "\x1b[2J\x1b]0;owned\x07linux\u202E");
  const std::string minisigns_default = files_ / "launcher";
  test_support::write_file(minisigns_default, chain[1]);
  key.sign(minisigns_default);
  const std::string signed_file = files_ / "signed";
  test_support::write_file(signed_file, chain[1]);
  const std::string signature = key.sign_release(signed_file);
  const std::string tampered = files_ / "tampered";
  // The signature is genuine but belongs to chain[1] without the extra byte, so this case fails on
  // the content and not on the key or the trusted comment.
  test_support::write_file(tampered, chain[1] + "x");
  test_support::write_file(tampered + ".minisig", signature);

  const struct {
    std::string file;
    std::string error;
  } refused[] = {
      {unsigned_file, "the release has no signature to check with"},
      {other_signed, "which is not on the folder's list"},
      {for_macos,
       "the signature is not for the launcher of \"linux\": trusted comment names "
       "os:macos, not os:linux"},
      {with_escapes,
       "the signature is not for the launcher of \"linux\": trusted comment names "
       "os:\"\\u{1b}[2J\\u{1b}]0;owned\\u{7}linux\\u{202e}\", not os:linux"},
      {minisigns_default,
       "the signature is not for the launcher of \"linux\": trusted comment has no os: field"},
      {tampered, "the signature does not verify"},
  };
  // All the refused runs share one folder. An empty "previous" after each shows that the refusal
  // came before the release in place was retired, not merely before the launcher was replaced.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    const auto run = test_support::run_process(
        UPDATE_SERVER_PATH, {.args = {"publish", "--folder", releases_.path(), "--os", "linux",
                                      "--file", c.file, "--public-key", public_key}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_TRUE(test_support::read_file(os_folder() + "/launcher") == chain[0]);
    EXPECT_THAT(names_in(os_folder() + "/previous"), testing::IsEmpty());
  }

  const auto run = test_support::run_process(
      UPDATE_SERVER_PATH, {.args = {"publish", "--folder", releases_.path(), "--os", "linux",
                                    "--file", signed_file, "--public-key", public_key}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("signature verified"));
  // The signed copy lies under the release's SHA-1 and then the signature's. Its .minisig is kept
  // both there and beside the launcher in place, and all must hold the same signature.
  const std::string named =
      os_folder() + "/" + sha1_of(chain[1]) + "/" + sha1_of(signature) + "/launcher";
  EXPECT_TRUE(test_support::read_file(named) == chain[1]);
  EXPECT_EQ(test_support::read_file(named + ".minisig"), signature);
  EXPECT_EQ(test_support::read_file(os_folder() + "/launcher.minisig"), signature);
}

// Whatever a check finds in the folder names a whole release: the launcher in place is the old
// one or the new one, the answer's URL names a copy of it with that content and, signed, with
// its own signature beside it, and an offered patch turns its base into it.
void expect_consistent(PublishTest& test, const std::vector<std::string>& chain, std::size_t newest,
                       const test_support::MinisignKey* key) {
  const std::string folder = test.os_folder();
  const std::string in_place = test_support::read_file(folder + "/launcher");
  // newest must be at least 1, and chain[newest - 1] must have been in place before the publish
  // under test.
  ASSERT_TRUE(in_place == chain[newest - 1] || in_place == chain[newest]);
  for (std::size_t i = 0; i < newest; ++i) {
    SCOPED_TRACE(i);
    const auto answer = test.answer_for(chain[i]);
    // This happens when the kill came before the launcher was replaced: the holder of chain[newest
    // - 1] is then still current and is offered nothing.
    if (in_place == chain[i]) {
      EXPECT_TRUE(answer.url.empty());
      continue;
    }
    const std::string prefix = "http://h/releases/";
    ASSERT_TRUE(answer.url.starts_with(prefix));
    const std::string offered = test.releases_ / answer.url.substr(prefix.size());
    EXPECT_TRUE(test_support::read_file(offered) == in_place);
    if (key) {
      EXPECT_TRUE(key->verifies(offered, offered + ".minisig")) << answer.url;
    }
    // A missing patch is consistent, since the player can take the whole release. A patch that is
    // offered has to work with the base that the folder keeps.
    if (answer.patch) {
      EXPECT_TRUE(test.apply_with_zstd(folder + "/previous/" + answer.patch->from,
                                       test.releases_ / answer.patch->url.substr(prefix.size())) ==
                  in_place);
    }
  }
}

// A publish killed at any moment, signed or not, leaves a folder every check finds whole, and
// the next publish completes it.
TEST_F(PublishTest, AFolderKilledPartWayThroughAPublishIsConsistentForEveryCheck) {
  const auto key = test_support::MinisignKey::existing(UPDATE_KEY_DIR, "update");
  const auto chain = release_chain(5, 1'000'000, 17);
  for (const bool signing : {false, true}) {
    SCOPED_TRACE(signing ? "signed" : "unsigned");
    // Starts the signed round from an empty folder, so no unsigned release from the round before
    // is mixed in.
    fs::remove_all(releases_.path());
    fs::create_directory(releases_.path());
    const auto publish_signed = [&](const std::string& release,
                                    std::vector<std::string> extra = {}) {
      if (!signing)
        return publish(release, std::move(extra));
      const std::string file = files_ / ("signed-" + std::to_string(published_++));
      test_support::write_file(file, release);
      key.sign_release(file);
      std::vector<std::string> args = {"publish", "--folder",     releases_.path(),
                                       "--os",    "linux",        "--file",
                                       file,      "--public-key", key.public_key_file()};
      args.insert(args.end(), extra.begin(), extra.end());
      return test_support::run_process(UPDATE_SERVER_PATH, {.args = args});
    };
    // Publishes the first four releases and leaves chain[4] for the command that gets killed.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
      ASSERT_EQ(publish_signed(chain[i]).exit_status, 0);
    const std::string file = files_ / "newest";
    test_support::write_file(file, chain.back());
    if (signing)
      key.sign_release(file);
    else
      fs::remove(file + ".minisig");
    // Each delay starts again from this copy of the four releases. Otherwise the completed rerun
    // of one delay would leave the next with nothing new to publish.
    const TempDir saved;
    fs::copy(releases_.path(), saved.path(), fs::copy_options::recursive);
    using std::chrono::milliseconds;
    for (const milliseconds delay : {milliseconds(0), milliseconds(20), milliseconds(100),
                                     milliseconds(300), milliseconds(700), milliseconds(1500)}) {
      SCOPED_TRACE(delay.count());
      fs::remove_all(releases_.path());
      fs::copy(saved.path(), releases_.path(), fs::copy_options::recursive);
      // No --public-key is passed even in the signed round, so it is the .minisig beside the file
      // that makes this release a signed one. The zero grace period brings the removal of retired
      // files within reach of the kill.
      const pid_t child = shared::unwrap(
          shared::sys::spawn(UPDATE_SERVER_PATH, {"publish", "--folder", releases_.path(), "--os",
                                                  "linux", "--file", file, "--grace", "0"}));
      // The longer delays may outlast the command, which does no harm: an exited child keeps its
      // process id until wait_for collects it, so the signal cannot hit another process. SIGKILL
      // cannot be caught, so the command gets no chance to tidy up.
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
      (void)shared::sys::wait_for(child);
      expect_consistent(*this, chain, chain.size() - 1, signing ? &key : nullptr);
      // The next publish completes what was left, the prune included.
      const auto rerun = test_support::run_process(
          UPDATE_SERVER_PATH, {.args = {"publish", "--folder", releases_.path(), "--os", "linux",
                                        "--file", file, "--grace", "0"}});
      ASSERT_EQ(rerun.exit_status, 0) << rerun.err;
      // expect_consistent would accept the old launcher too, so the next line separately requires
      // the new one.
      expect_consistent(*this, chain, chain.size() - 1, signing ? &key : nullptr);
      EXPECT_TRUE(test_support::read_file(os_folder() + "/launcher") == chain.back());
      if (signing) {
        EXPECT_TRUE(key.verifies(os_folder() + "/launcher", os_folder() + "/launcher.minisig"));
      }
      // Four patches, one from each of chain[0] to chain[3], must exist however many the killed
      // run had finished.
      EXPECT_EQ(names_in(os_folder() + "/patches").size(), chain.size() - 1);
      expect_no_temporaries(os_folder());
    }
  }
}

}  // namespace
