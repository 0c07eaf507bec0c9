/*
 * Checks how a KeyList is parsed from text and then asked for a key by its id. Keys are separated
 * by spaces, and a key's place, counted from 1, becomes its generation. parse refuses the whole
 * text when an entry is malformed or an id occurs twice, so a lookup has at most one match. Errors
 * are compared as full texts, with the key numbers and the order of the ids.
 */
#include "shared/minisign/key_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64_text.h"
#include "support/minisign_key.h"
#include "support/temp_dir.h"

namespace {

using shared::minisign::KeyId;
using shared::minisign::KeyList;
using shared::minisign::PublicKey;
using test_support::MinisignKey;

// The directory is declared before the keys because members are constructed in that order and each
// key needs its path.
class KeyListTest : public testing::Test {
 protected:
  // The id of a key that none of the list has.
  static KeyId other_id() {
    KeyId id{};
    // With equal bytes the id prints as 5A5A5A5A5A5A5A5A in either byte order.
    id.fill(std::byte{0x5a});
    return id;
  }

  test_support::TempDir dir_;
  const MinisignKey first_{dir_.path(), "first"};
  const MinisignKey second_{dir_.path(), "second"};
  const MinisignKey third_{dir_.path(), "third"};
};

// Each key's generation is its place in the list, however the spaces fall.
TEST_F(KeyListTest, EachKeyIsFoundWithItsPlaceAsItsGeneration) {
  const auto keys = KeyList::parse("  " + first_.public_key() + " " + second_.public_key() + "   " +
                                   third_.public_key() + " ");
  ASSERT_TRUE(keys.has_value()) << keys.error().describe();
  unsigned generation = 0;
  for (const MinisignKey* key : {&first_, &second_, &third_}) {
    // Raised before the check, so the first key must have generation 1, not 0.
    ++generation;
    const PublicKey parsed = PublicKey::parse(key->public_key()).value();
    const auto found = keys->key_for(parsed.key_id);
    ASSERT_TRUE(found.has_value()) << found.error().describe();
    EXPECT_EQ(found->generation, generation);
    EXPECT_EQ(found->key.key, parsed.key);
  }
}

// A signature of a key not on the list is refused in the words of a single key's refusal,
// the listed keys named in their order.
TEST_F(KeyListTest, AnIdNotOnTheListIsRefusedNamingTheListedKeys) {
  const std::string signed_by = "key id differs: signed by key 5A5A5A5A5A5A5A5A, expected key ";
  const struct {
    std::vector<const MinisignKey*> keys;
    std::string error;
  } cases[] = {
      {{&first_}, signed_by + first_.key_id()},
      {{&first_, &second_}, signed_by + first_.key_id() + " or " + second_.key_id()},
      {{&first_, &second_, &third_},
       signed_by + first_.key_id() + ", " + second_.key_id() + " or " + third_.key_id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string text;
    // This leaves a space after the last key too, which parse has to accept.
    for (const MinisignKey* key : c.keys)
      text += key->public_key() + " ";
    const auto keys = KeyList::parse(text);
    ASSERT_TRUE(keys.has_value()) << keys.error().describe();
    const auto found = keys->key_for(other_id());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().describe(), c.error);
  }
}

TEST_F(KeyListTest, MalformedListsAreRefused) {
  const std::string first = first_.public_key();
  // The same key id with another Ed25519 key.
  std::string bytes = test_support::decode_base64(first);
  // A decoded key is 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, so flipping a bit in
  // the last byte changes the key and leaves the id alone.
  bytes.back() ^= 1;
  const std::string same_id = test_support::encode_base64(bytes);
  // A line feed is no separator: it stays in the first entry and spoils its base64. Cutting a key
  // to 40 characters leaves 40 / 4 * 3 = 30 of its 42 bytes. The last two rows repeat an id, once
  // with the same key and once with another, and both are refused.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "malformed key list: it holds no key"},
      {"only spaces", "   ", "malformed key list: it holds no key"},
      {"a line feed between keys", first + "\n" + second_.public_key(),
       "malformed key list: key 1: malformed public key: not valid base64"},
      {"the second cut short", first + " " + first.substr(0, 40),
       "malformed key list: key 2: malformed public key: holds 30 bytes, expected 42"},
      {"a key twice", second_.public_key() + " " + first + " " + first,
       "malformed key list: keys 2 and 3 have the same key id, " + first_.key_id()},
      {"two keys of one id", first + " " + second_.public_key() + " " + same_id,
       "malformed key list: keys 1 and 3 have the same key id, " + first_.key_id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = KeyList::parse(c.text);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().describe(), c.error);
  }
}

}  // namespace
