/*
 * Feeds about 3 MiB of random bytes through a patched-file check and compares the outcome, down to
 * the error text, with what each mismatch gives. The fixture's verify() hands over the bytes,
 * writes the file and then asks for the verdict. The check itself starts from a SHA-1 or from
 * signature_check(), which signs the release with the fixture's key. One test alters the file on
 * disk, the other the bytes made, so the two kinds of failure are told apart.
 */
#include "shared/update/patched_file_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/fatal.h"
#include "shared/minisign/signature_error.h"
#include "support/minisign_key.h"
#include "support/random_bytes.h"
#include "support/sha1_of.h"
#include "support/temp_dir.h"

namespace {

using shared::PatchedFileCheck;
using test_support::MinisignKey;

using test_support::sha1_of;

class PatchedFileCheckTest : public ::testing::Test {
 protected:
  // Hands the check made in pieces of 1000 bytes, as the decoding would, then verifies it
  // against the file written with on_disk.
  std::expected<void, std::string> verify(PatchedFileCheck check, const std::string& made,
                                          const std::string& on_disk) {
    const auto bytes = std::as_bytes(std::span(made));
    // The min keeps the last subspan inside the data: 3145733 bytes make 3145 full pieces and one
    // of 733.
    for (std::size_t offset = 0; offset < bytes.size(); offset += 1000)
      check.take(bytes.subspan(offset, std::min<std::size_t>(1000, bytes.size() - offset)));
    test_support::write_file(dir_ / "launcher.download", on_disk);
    const auto file = shared::unwrap(shared::sys::open_read(dir_ / "launcher.download"));
    // The check is moved from here, so it serves for one verification and callers pass a new one
    // each time.
    return std::move(check).verify(file, bytes);
  }

  // The check of the release's signature by key_ made with the algorithm.
  PatchedFileCheck signature_check(MinisignKey::Algorithm algorithm) {
    test_support::write_file(dir_ / "release", release_);
    const auto key = shared::unwrap(shared::minisign::PublicKey::parse(key_.public_key()));
    const auto signature = shared::unwrap(shared::minisign::PrecheckedSignature::check(
        key_.sign_release(dir_ / "release", algorithm), key));
    auto check = PatchedFileCheck::by_signature(signature);
    // gtest's ASSERT macros return without a value, so they can't be used in a function that
    // returns a check.
    if (!check)
      shared::fatal(check.error());
    return std::move(*check);
  }

  // Must stay declared before key_, whose initializer reads dir_.path().
  test_support::TempDir dir_;
  MinisignKey key_{dir_.path(), "key"};
  // Several of the pieces that the file is read back in.
  const std::string release_ = test_support::random_bytes((3 << 20) + 5, 21);
};

// The hash is taken of the bytes made; only a file that holds exactly them passes, whichever
// way the release is checked.
TEST_F(PatchedFileCheckTest, AFileThatDiffersFromTheBytesMadeFails) {
  const std::size_t len = release_.size();
  std::string changed = release_;
  // XOR changes the byte whatever random value it holds and keeps the length; the offset, 2 *
  // 1048576 + 7, is the 2097159 expected below.
  changed[(2 << 20) + 7] ^= 0x01;
  const struct {
    std::string name;
    std::string on_disk;
    std::string error;  // empty: verified
  } cases[] = {
      {"the bytes made", release_, ""},
      {"a byte changed in a later piece", changed, "at byte 2097159"},
      {"a byte short", release_.substr(0, len - 1), "at byte " + std::to_string(len - 1)},
      {"a byte more", release_ + "x", "at byte " + std::to_string(len)},
      {"empty", "", "at byte 0"},
  };
  // Functions instead of ready checks, because verify() uses one up for each case.
  const std::function<PatchedFileCheck()> checks[] = {
      [&] { return PatchedFileCheck::by_sha1(sha1_of(release_)); },
      [&] { return signature_check(MinisignKey::Algorithm::Hashed); },
      [&] { return signature_check(MinisignKey::Algorithm::Legacy); },
  };
  for (std::size_t check = 0; check < std::size(checks); ++check) {
    for (const auto& c : cases) {
      SCOPED_TRACE("check " + std::to_string(check) + ", " + c.name);
      const auto verified = verify(checks[check](), release_, c.on_disk);
      if (c.error.empty()) {
        EXPECT_TRUE(verified) << verified.error();
      } else {
        // Stops the test before error() is read from a result that holds no error.
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(),
                  "the patched file as written differs from the patched bytes " + c.error);
      }
    }
  }
}

TEST_F(PatchedFileCheckTest, BytesMadeThatAreNotTheReleaseFail) {
  std::string other = release_;
  other[100] ^= 0x01;
  // The same altered bytes are made and written, so the file matches them and only the hash can
  // fail.
  const auto by_sha1 = verify(PatchedFileCheck::by_sha1(sha1_of(release_)), other, other);
  ASSERT_FALSE(by_sha1);
  EXPECT_EQ(by_sha1.error(),
            "the patched file's SHA-1 is " + sha1_of(other) + ", not " + sha1_of(release_));
  for (const auto algorithm : {MinisignKey::Algorithm::Hashed, MinisignKey::Algorithm::Legacy}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    // signature_check() signs release_, not other; both algorithms must end in the same message.
    const auto by_signature = verify(signature_check(algorithm), other, other);
    ASSERT_FALSE(by_signature);
    EXPECT_EQ(
        by_signature.error(),
        "the patched file: " + shared::minisign::SignatureError::signature_mismatch().describe());
  }
}

}  // namespace
