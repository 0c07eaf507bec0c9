#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/base64_text.h"

namespace {

std::string as_text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Base64Test, DecodesCanonicalText) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = shared::decode_base64(c.text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(as_text(*bytes), c.bytes);
  }
}

TEST(Base64Test, RejectsAllButTheCanonicalForm) {
  const std::string cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9vY",     // not a whole group
      "Zh==",      // bits set after the last byte
      "Zm9=",      // the same with one padding character
      "Z===",      // too much padding
      "====",      //
      "Zg==Zm9v",  // padding before the end
      "Zm=v",      //
      "Zm9v\n",    // a line break
      "Zm9 ",      // a space
      " Zm9",      //
      "Zm-v",      // the URL-safe alphabet
      "Zm_v",      //
      "Zm9\xc3",   // a byte outside ASCII
      std::string("Zm\0v", 4),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(shared::decode_base64(text).has_value());
  }
}

TEST(Base64Test, DecodesWhatOpenSslEncodes) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size <= 100; ++size) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
      byte = static_cast<char>(random());
    const auto decoded = shared::decode_base64(test_support::encode_base64(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(as_text(*decoded), bytes);
  }
}

}  // namespace
