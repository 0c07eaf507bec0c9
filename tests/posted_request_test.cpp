// The update server's reading of a posted update check: what it accepts and the one-line
// reason it gives for everything else.
#include "server/check/posted_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shared::model::FileSignature;

// Exactly 40 lowercase hexadecimal digits, the one form of hash that the parser takes.
const std::string hash_a = "0123456789abcdef0123456789abcdef01234567";
// Built from hash_a, so it must stay below it: globals of one file are initialized in the order
// they are defined.
const std::string bootstrap_member =
    R"("bootstrap":{"path":"/Users/user/Downloads/bootstrap","hash":")" + hash_a +
    R"(","len":123456})";

// A request as the client writes it, with the launcher member given.
std::string request_with(const std::string& launcher) {
  // The launcher text goes in unquoted, so a caller can pass null, an object or something
  // malformed such as 7. With null the body is 187 bytes long, and the offsets 187 and 188
  // expected for trailing data depend on that: changing a member here or in bootstrap_member
  // shifts them.
  return "{" + bootstrap_member + R"(,"launcher":)" + launcher +
         R"(,"os":"macos","is_64_bit":true,"from_launcher":false})";
}

TEST(PostedRequestTest, ReadsWhatTheClientWrites) {
  const auto without_launcher = update_server::parse_posted_request(request_with("null"));
  ASSERT_TRUE(without_launcher.has_value()) << without_launcher.error();
  EXPECT_EQ(without_launcher->bootstrap,
            (FileSignature{"/Users/user/Downloads/bootstrap", hash_a, 123456}));
  // A null launcher is read as no launcher, while a body without the member is rejected below.
  EXPECT_FALSE(without_launcher->launcher.has_value());
  EXPECT_EQ(without_launcher->os, "macos");
  EXPECT_TRUE(without_launcher->is_64_bit);
  EXPECT_FALSE(without_launcher->from_launcher);

  // Escapes in the path, the largest length, members in another order, spaces between them.
  const auto with_launcher = update_server::parse_posted_request(
      "{ \"from_launcher\" : true, \"is_64_bit\":false, \"os\":\"linux\",\n"
      R"( "launcher":{"len":18446744073709551615,"hash":")" +
      hash_a + R"(","path":"/h\u00e9\"\t/x"},)" + bootstrap_member + "}\n");
  ASSERT_TRUE(with_launcher.has_value()) << with_launcher.error();
  EXPECT_EQ(with_launcher->launcher,
            (FileSignature{"/h\xC3\xA9\"\t/x", hash_a, 18446744073709551615u}));
  EXPECT_EQ(with_launcher->os, "linux");
  EXPECT_FALSE(with_launcher->is_64_bit);
  EXPECT_TRUE(with_launcher->from_launcher);
}

// The expected texts are exact, so rewording a reason or moving a byte offset breaks a case.
// Offsets count from zero: in {"os":"linux",} the closing brace, found where a name should be, is
// byte 14.
TEST(PostedRequestTest, RejectsWithAOneLineReason) {
  // A valid launcher for the last cases, which replace one value elsewhere in the request. It
  // holds none of the texts they search for, so find() lands on the intended member.
  const std::string launcher = R"({"path":"/l","hash":")" + hash_a + R"(","len":1})";
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"", "invalid JSON at byte 0: The document is empty."},
      {"<html><body>Bad gateway</body></html>", "invalid JSON at byte 0: Invalid value."},
      {"\xEF\xBB\xBF" + request_with("null"), "invalid JSON at byte 0: Invalid value."},
      {request_with("null") + " x",
       "invalid JSON at byte 188: The document root must not be followed by other values."},
      {request_with("null") + std::string(1, '\0'),
       "invalid JSON at byte 187: The document root must not be followed by other values."},
      {"{\"os\":\"\xC3\x28\"}", "invalid JSON at byte 7: Invalid encoding in string."},
      {"{\"os\":\"linux\",}", "invalid JSON at byte 14: Missing a name for object member."},
      {"{/* comment */}", "invalid JSON at byte 1: Missing a name for object member."},
      {std::string(60000, '['), "invalid JSON at byte 60000: Invalid value."},
      {"[]", "the request is not a JSON object"},
      {"{}", "missing member \"bootstrap\" in the request"},
      {"{" + bootstrap_member + "}", "missing member \"launcher\" in the request"},
      {request_with("null").insert(1, R"("extra":1,)"), "unknown member \"extra\" in the request"},
      {request_with("null").insert(1, R"("URL":"",)"), "unknown member \"URL\" in the request"},
      {request_with("null").insert(1, R"("os":"linux",)"),
       "duplicate member \"os\" in the request"},
      {request_with("7"), "\"launcher\" is not a file signature object"},
      {request_with(R"({"path":"/l","hash":")" + hash_a + R"("})"),
       "missing member \"len\" in \"launcher\""},
      {request_with(R"({"path":"/l","hash":")" + hash_a + R"(","len":1,"mode":7})"),
       "unknown member \"mode\" in \"launcher\""},
      {request_with(R"({"path":1,"hash":")" + hash_a + R"(","len":1})"),
       "\"launcher.path\" is not a string"},
      {request_with(R"({"path":"/l\udc00","hash":")" + hash_a + R"(","len":1})"),
       "\"launcher.path\" is not valid Unicode"},
      {request_with(R"({"path":"/l","hash":"0123456789ABCDEF0123456789ABCDEF01234567","len":1})"),
       "\"launcher.hash\" is not 40 lowercase hexadecimal digits"},
      {request_with(R"({"path":"/l","hash":"0123","len":1})"),
       "\"launcher.hash\" is not 40 lowercase hexadecimal digits"},
      {request_with(R"({"path":"/l","hash":")" + hash_a + R"(","len":-1})"),
       "\"launcher.len\" is not an unsigned 64-bit integer"},
      {request_with(R"({"path":"/l","hash":")" + hash_a + R"(","len":1.5})"),
       "\"launcher.len\" is not an unsigned 64-bit integer"},
      {request_with(R"({"path":"/l","hash":")" + hash_a + R"(","len":18446744073709551616})"),
       "\"launcher.len\" is not an unsigned 64-bit integer"},
      {request_with(launcher).replace(request_with(launcher).find("macos"), 5, "../etc"),
       "\"os\" is not a platform name (lowercase letters, digits and _)"},
      {request_with(launcher).replace(request_with(launcher).find("\"macos\""), 7, "\"\""),
       "\"os\" is not a platform name (lowercase letters, digits and _)"},
      {request_with(launcher).replace(request_with(launcher).find("true"), 4, "1"),
       "\"is_64_bit\" is not a boolean"},
      {request_with(launcher).replace(request_with(launcher).find("false"), 5, "null"),
       "\"from_launcher\" is not a boolean"},
  };
  for (const auto& [body, reason] : cases) {
    // Cut to 120 characters, so that a failure doesn't print all 60000 brackets of the nesting
    // case.
    SCOPED_TRACE(body.substr(0, 120));
    const auto parsed = update_server::parse_posted_request(body);
    // Ends the test if a body is accepted, since there would be no error to read next.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), reason);
  }
}

TEST(PostedRequestTest, QuotesOddMemberNamesInTheReason) {
  // The doubled backslashes leave JSON escapes in the body, so the decoded name holds a real
  // newline and a NUL.
  const auto parsed = update_server::parse_posted_request("{\"a\\nb\\u0000\":1}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "unknown member \"a\\nb\\u{0}\" in the request");
}

}  // namespace
