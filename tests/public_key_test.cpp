/*
 * Parses the base64 text of a minisign public key and compares the outcome with a second decoding
 * of the same text. One test makes a fresh key and expects its id and key bytes back; the other
 * feeds altered or unsuitable text and expects the exact error message for it.
 */
#include "shared/minisign/public_key.h"

#include <gtest/gtest.h>

#include "support/base64_text.h"
#include "support/minisign_key.h"
#include "support/temp_dir.h"

namespace {

using shared::minisign::PublicKey;
using test_support::decode_base64;
using test_support::encode_base64;

TEST(PublicKeyTest, ParsesMinisignsPublicKeyLine) {
  test_support::TempDir dir;
  const test_support::MinisignKey minisign_key(dir.path(), "key");
  const auto key = PublicKey::parse(minisign_key.public_key());
  ASSERT_TRUE(key.has_value()) << key.error().describe();
  EXPECT_EQ(shared::minisign::key_id_text(key->key_id), minisign_key.key_id());
  const std::string bytes = decode_base64(minisign_key.public_key());
  // The 42 decoded bytes are 2 of algorithm, 8 of key id and 32 of key, so the key itself starts
  // at offset 10.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key->key.data()), key->key.size()),
            bytes.substr(10));
}

TEST(PublicKeyTest, RejectsOtherText) {
  test_support::TempDir dir;
  const test_support::MinisignKey minisign_key(dir.path(), "key");
  const std::string line = minisign_key.public_key();
  const std::string bytes = decode_base64(line);
  // The length cases sit on both sides of 42 bytes. The algorithm case swaps the first two bytes
  // alone, so its base64 and its length are still good.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "malformed public key: holds 0 bytes, expected 42"},
      {"the whole key file", "untrusted comment: minisign public key\n" + line,
       "malformed public key: not valid base64"},
      {"a line break", line + "\n", "malformed public key: not valid base64"},
      {"one byte short", encode_base64(bytes.substr(0, 41)),
       "malformed public key: holds 41 bytes, expected 42"},
      {"one byte more", encode_base64(bytes + "x"),
       "malformed public key: holds 43 bytes, expected 42"},
      {"another algorithm", encode_base64("ED" + bytes.substr(2)),
       "malformed public key: not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = PublicKey::parse(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().describe(), c.error);
  }
}

}  // namespace
