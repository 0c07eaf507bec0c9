#include "wire/update_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/json_string.h"

namespace {

using shared::UpdateRequest;
using shared::model::FileSignature;

const FileSignature kBootstrap{"/Users/user/Downloads/bootstrap",
                               "0123456789abcdef0123456789abcdef01234567", 123456};

TEST(UpdateRequestTest, WritesTheBootstrapRequestWithoutLauncher) {
  const UpdateRequest request{kBootstrap, std::nullopt, "macos", true, false};

  const std::string body = shared::encode_update_request(request);

  EXPECT_EQ(body, R"({"bootstrap":{"path":"/Users/user/Downloads/bootstrap",)"
                  R"("hash":"0123456789abcdef0123456789abcdef01234567","len":123456},)"
                  R"("launcher":null,"os":"macos","is_64_bit":true,"from_launcher":false})");
  EXPECT_EQ(body.size(), 187u);
}

TEST(UpdateRequestTest, WritesTheLauncherSignatureInPlaceOfNull) {
  // Both flags are the reverse of those in the test above, so a flag written as a constant would
  // show, and a length of 0 must still be written out.
  const UpdateRequest request{
      kBootstrap, FileSignature{"launcher", "ffffffffffffffffffffffffffffffffffffffff", 0},
      "linux",    false,
      true,
  };

  EXPECT_EQ(shared::encode_update_request(request),
            R"({"bootstrap":{"path":"/Users/user/Downloads/bootstrap",)"
            R"("hash":"0123456789abcdef0123456789abcdef01234567","len":123456},)"
            R"("launcher":{"path":"launcher","hash":"ffffffffffffffffffffffffffffffffffffffff",)"
            R"("len":0},"os":"linux","is_64_bit":false,"from_launcher":true})");
}

TEST(UpdateRequestTest, WritesLengthsAsPlainDecimalDigits) {
  // The largest value has 20 digits, more than a double holds exactly, and would turn negative in
  // a signed 64-bit type.
  const struct {
    std::uint64_t len;
    const char* written;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const UpdateRequest request{{"b", "h", c.len}, std::nullopt, "macos", true, false};
    EXPECT_EQ(shared::encode_update_request(request),
              std::string(R"({"bootstrap":{"path":"b","hash":"h","len":)") + c.written +
                  R"(},"launcher":null,"os":"macos","is_64_bit":true,"from_launcher":false})");
  }
}

TEST(UpdateRequestTest, EscapesOnlyQuotesBackslashesAndControlBytes) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"plain/path with spaces", R"("plain/path with spaces")"},
      {"\xC3\xA9\"\n\x1F", "\"\xC3\xA9\\\"\\n\\u001f\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0B\x0E\x1A", 5), R"("\u0000\u0001\u000b\u000e\u001a")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 go out as they are too.
      {"\xFF\xC3", "\"\xFF\xC3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Starting from a non-empty string shows that the function appends: an empty text turns `[`
    // into `[""`.
    std::string out = "[";
    shared::write_json_string(out, c.text);
    EXPECT_EQ(out, "[" + c.written);
  }
}

TEST(UpdateRequestTest, EscapesEveryTextField) {
  const UpdateRequest request{
      {"C:/Program Files/\"x\"\t\xC3\xA9", "\\", 1},
      FileSignature{"\n", "\x01", 2},
      "o\"s",
      true,
      false,
  };

  EXPECT_EQ(shared::encode_update_request(request),
            "{\"bootstrap\":{\"path\":\"C:/Program Files/\\\"x\\\"\\t\xC3\xA9\",\"hash\":\"\\\\\","
            "\"len\":1},\"launcher\":{\"path\":\"\\n\",\"hash\":\"\\u0001\",\"len\":2},"
            "\"os\":\"o\\\"s\",\"is_64_bit\":true,\"from_launcher\":false}");
}

}  // namespace
