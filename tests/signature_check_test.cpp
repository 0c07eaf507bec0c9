/*
 * Signs files with freshly made minisign keys and checks them through SignatureCheck, which is
 * created from a public key, fed the contents in pieces and then used up by verify. The fixture's
 * check method runs that sequence, passing verify the signature text and a descriptor of the file.
 * A hashed signature is judged from the pieces that were fed, while a legacy one is judged from
 * the file read through the descriptor, so most tests run both kinds. Refusals are compared by
 * their full message, to tell the stage that failed.
 */
#include "shared/minisign/signature_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/base64_text.h"
#include "support/minisign_key.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace {

using shared::minisign::PublicKey;
using shared::minisign::SignatureCheck;
using shared::minisign::SignatureError;
using test_support::MinisignKey;
using test_support::random_bytes;

constexpr auto hashed = MinisignKey::Algorithm::Hashed;
constexpr auto legacy = MinisignKey::Algorithm::Legacy;

/// The signature text with the signature line's algorithm bytes replaced.
std::string relabelled(const std::string& signature, const std::string& algorithm) {
  // The signature is on the second line, between the first two line breaks. The first two bytes of
  // its decoded form name the algorithm, so the key id and the signature behind them stay as they
  // were.
  const auto start = signature.find('\n') + 1;
  const auto end = signature.find('\n', start);
  const std::string bytes = test_support::decode_base64(signature.substr(start, end - start));
  return signature.substr(0, start) + test_support::encode_base64(algorithm + bytes.substr(2)) +
         signature.substr(end);
}

/// The signature text with its trusted comment (line 3) and global signature (line 4) replaced
/// by those of another.
std::string with_comment_of(const std::string& signature, const std::string& other) {
  const auto own = signature.find('\n', signature.find('\n') + 1) + 1;
  const auto theirs = other.find('\n', other.find('\n') + 1) + 1;
  return signature.substr(0, own) + other.substr(theirs);
}

/// Feeds bytes to the check in pieces of the given sizes, in turn, the last one repeated.
void feed(SignatureCheck& check, const std::string& contents,
          const std::vector<std::size_t>& piece_sizes) {
  const auto bytes = std::as_bytes(std::span(contents));
  std::size_t piece = 0;
  for (std::size_t offset = 0; offset < bytes.size();) {
    // Cut down to what is left, so the last piece may be shorter. With sizes 1 and 8191, 20000
    // bytes go in as 1, 8191, 8191 and 3617. The list must not be empty, and its last size must
    // not be zero, or the loop would not come to an end.
    const std::size_t size = std::min(piece_sizes[piece], bytes.size() - offset);
    check.update(bytes.subspan(offset, size));
    offset += size;
    piece = std::min(piece + 1, piece_sizes.size() - 1);
  }
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  /// Feeds the file in download-sized pieces, or those given, and verifies it against the
  /// signature.
  std::expected<void, SignatureError> check(const std::string& signature, const std::string& file,
                                            const std::string& contents,
                                            const std::string& public_key,
                                            const std::vector<std::size_t>& piece_sizes = {8192}) {
    const auto key = PublicKey::parse(public_key);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(key.has_value());
    auto check = SignatureCheck::create(*key);
    EXPECT_TRUE(check.has_value());
    feed(*check, contents, piece_sizes);
    // Opened when it is there: a legacy signature reads it through the descriptor.
    auto opened = shared::sys::open_read(file);
    // verify is called on an rvalue, so the check is given up here and cannot be fed again. A file
    // that could not be opened becomes a default descriptor, leaving it to verify whether that
    // matters.
    return std::move(*check).verify(signature,
                                    opened ? std::move(*opened) : shared::sys::FileDescriptor());
  }

  // The usual case: the bytes fed and the file behind the descriptor are the same, and the key is
  // the fixture's own.
  std::expected<void, SignatureError> check(const std::string& signature) {
    return check(signature, release_, test_support::read_file(release_), key_.public_key());
  }

  // Declared first because both keys and the release path are built from it.
  test_support::TempDir dir_;
  MinisignKey key_{dir_.path(), "key"};
  MinisignKey other_key_{dir_.path(), "other"};
  std::string release_ = dir_ / "release";
};

TEST_F(SignatureCheckTest, AcceptsFilesSignedByTheKey) {
  for (const auto algorithm : {hashed, legacy}) {
    // Nothing fed at all, a single byte, exactly one piece of the default size, and twelve full
    // pieces with 1696 bytes left over.
    for (const std::size_t size : {0, 1, 8192, 100'000}) {
      SCOPED_TRACE(testing::Message()
                   << "algorithm " << static_cast<int>(algorithm) << ", size " << size);
      test_support::write_file(release_, random_bytes(size, 1));
      const auto checked = check(key_.sign(release_, algorithm));
      EXPECT_TRUE(checked.has_value()) << checked.error().describe();
    }
  }
}

// The check copies what it is fed into a few blocks that another thread hashes; a file many
// times their size must come through whole and in order however it is cut.
TEST_F(SignatureCheckTest, AcceptsLargeFilesFedInAnyPieces) {
  // 5255225 bytes, a length that does not end on a round block boundary.
  const std::string contents = random_bytes((5 << 20) + 12'345, 1);
  test_support::write_file(release_, contents);
  const std::string hashed_signature = key_.sign(release_, hashed);
  const std::string legacy_signature = key_.sign(release_, legacy);
  // Parentheses make this 300000 elements of value 1; braces would make a list of two numbers.
  const std::vector<std::size_t> byte_by_byte(300'000, 1);
  const struct {
    std::string name;
    std::vector<std::size_t> piece_sizes;
  } cases[] = {
      {"one piece", {contents.size()}},
      {"single bytes, then the rest at once",
       [&] {
         // After the single bytes one last size larger than the rest is added, and feed cuts it
         // down to the remaining 4955225 bytes.
         auto sizes = byte_by_byte;
         sizes.push_back(contents.size());
         return sizes;
       }()},
      {"uneven pieces", {1, 8191, 262'143, 262'145, 1, 1'000'003, 4'096, 3 << 20, 7}},
  };
  for (const auto& c : cases) {
    for (const auto* signature : {&hashed_signature, &legacy_signature}) {
      SCOPED_TRACE(c.name + (signature == &legacy_signature ? ", legacy" : ""));
      const auto checked = check(*signature, release_, contents, key_.public_key(), c.piece_sizes);
      EXPECT_TRUE(checked.has_value()) << checked.error().describe();
    }
  }
}

// A download that fails drops its check unverified, at any point of the file.
TEST_F(SignatureCheckTest, ChecksDroppedUnverifiedEndAtOnce) {
  const auto key = PublicKey::parse(key_.public_key());
  ASSERT_TRUE(key.has_value());
  // Covers a check that was fed nothing, one with a little data and one in the middle of a large
  // file.
  for (const std::size_t size : {0, 100, 3 << 20}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    auto check = SignatureCheck::create(*key);
    ASSERT_TRUE(check.has_value());
    feed(*check, random_bytes(size, 1), {size + 1});
    // Moving a check that is already at work must carry its state along, and the moved one must go
    // on taking data. Both objects are then destroyed without verify; the test passes when that
    // returns, so a hang or crash is what it would catch.
    SignatureCheck moved = std::move(*check);
    feed(moved, random_bytes(size, 1), {8192});
  }
}

TEST_F(SignatureCheckTest, RejectsFilesNotSignedByTheKey) {
  const std::string contents = random_bytes(100'000, 1);
  const auto sign_then_change = [&](MinisignKey::Algorithm algorithm) {
    test_support::write_file(release_, contents);
    const std::string signature = key_.sign(release_, algorithm);
    std::string changed = contents;
    // Flips a single bit, which leaves the length the same, so the contents alone can give the
    // change away.
    changed[54'321] ^= 1;
    test_support::write_file(release_, changed);
    return signature;
  };
  // Writes the release anew each time, because an earlier case may have left the changed contents
  // there.
  const auto sign = [&](const MinisignKey& key, MinisignKey::Algorithm algorithm) {
    test_support::write_file(release_, contents);
    return key.sign(release_, algorithm);
  };
  const std::string other_key_error =
      "key id differs: signed by key " + other_key_.key_id() + ", expected key " + key_.key_id();
  // The signature is a function because making it also writes the release. It has to run inside
  // the loop, just before its own check, or a later case would replace the file.
  const struct {
    std::string name;
    std::function<std::string()> signature;
    std::string error;
  } cases[] = {
      {"other key", [&] { return sign(other_key_, hashed); }, other_key_error},
      {"other key, legacy", [&] { return sign(other_key_, legacy); }, other_key_error},
      {"changed after signing", [&] { return sign_then_change(hashed); },
       "signature does not match"},
      {"changed after signing, legacy", [&] { return sign_then_change(legacy); },
       "signature does not match"},
      {"hashed signature relabelled legacy", [&] { return relabelled(sign(key_, hashed), "Ed"); },
       "signature does not match"},
      {"legacy signature relabelled hashed", [&] { return relabelled(sign(key_, legacy), "ED"); },
       "signature does not match"},
      {"trusted comment changed",
       [&] {
         std::string signature = sign(key_, hashed);
         // The leading line break keeps the search from matching inside "untrusted comment: " on
         // the first line. The pattern is 18 characters long, so the x lands at the start of the
         // comment's text.
         signature.insert(signature.find("\ntrusted comment: ") + 18, "x");
         return signature;
       },
       "trusted comment signature does not match"},
      {"trusted comment of another signature",
       [&] {
         // Same key and same contents, yet the global signature covers the signature as well as
         // the comment, so it does not fit once moved to another signature.
         const std::string other = sign(key_, legacy);
         return with_comment_of(sign(key_, hashed), other);
       },
       "trusted comment signature does not match"},
      {"truncated",
       [&] {
         const std::string signature = sign(key_, hashed);
         return signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1);
       },
       "malformed signature file: no global signature line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = c.signature();
    const auto checked = check(signature);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().describe(), c.error);
  }
}

TEST_F(SignatureCheckTest, OnlyLegacySignaturesReadTheReceivedFile) {
  const std::string contents = random_bytes(100'000, 1);
  test_support::write_file(release_, contents);
  const std::string hashed_signature = key_.sign(release_, hashed);
  const std::string legacy_signature = key_.sign(release_, legacy);
  // Not there: the check gets a descriptor that is not open.
  const std::string missing = dir_ / "missing";

  // The hash was made from the pieces as they were fed, so the closed descriptor plays no part
  // here.
  const auto hashed_checked = check(hashed_signature, missing, contents, key_.public_key());
  EXPECT_TRUE(hashed_checked.has_value()) << hashed_checked.error().describe();

  // The fed bytes are the right ones, but this kind reads the file again and so reports the failed
  // read.
  const auto legacy_checked = check(legacy_signature, missing, contents, key_.public_key());
  ASSERT_FALSE(legacy_checked.has_value());
  EXPECT_EQ(legacy_checked.error().describe(),
            "unable to read the received file: " + shared::IoError::from_errno(EBADF).describe());
}

// A legacy signature makes the check hold the whole file in memory, so a hostile server's
// endless file must end in a failed check, not in exhausted memory.
TEST_F(SignatureCheckTest, LegacySignaturesRefuseFilesTooLargeToHold) {
  test_support::write_file(release_, "small");
  const std::string legacy_signature = key_.sign(release_, legacy);
  const std::string huge = dir_ / "huge";
  test_support::write_file(huge, "");
  // 536870913 bytes, one more than is allowed.
  ASSERT_EQ(::truncate(huge.c_str(), (std::int64_t{512} << 20) + 1), 0);  // sparse

  // The five bytes fed match the signature, so the refusal has to come from the size of the file
  // behind the descriptor.
  const auto checked = check(legacy_signature, huge, "small", key_.public_key());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().describe(),
            "a legacy \"Ed\" signature can only check files of up to 536870912 bytes");
}

}  // namespace
