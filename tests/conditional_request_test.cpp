// The conditions of a file request, weighed as HTTP orders them: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, and If-Range over a Range.
#include "server/http/conditional_request.h"

#include <gtest/gtest.h>

#include "server/folder/file_role.h"
#include "server/http/cache_policy.h"
#include "server/http/http_date.h"

namespace {

using update_server::ConditionalFields;
using update_server::Precondition;
using update_server::Validators;

// The quotes belong to the tag. They enclose 40 hex digits, so substr(1, 40) in a row below gives
// the same tag unquoted, which must not match.
constexpr std::string_view etag = "\"0123456789abcdef0123456789abcdef01234567\"";
constexpr std::string_view other = "\"89abcdef0123456789abcdef0123456789abcdef\"";
// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t modified = 784111777;
// The three dates lie one second apart, so a comparison that is off by one, or that uses < for <=,
// fails a row.
const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(ConditionalRequestTest, PreconditionsAreWeighedInHttpsOrder) {
  // The third member is left out here, so the file counts as written at the very second; the next
  // test sets it to half a second.
  const Validators file{etag, modified};
  const std::string tag(etag);
  const std::string weak = "W/" + tag;
  // The fields are filled by position: method, If-Match, If-None-Match, If-Modified-Since,
  // If-Unmodified-Since. An inner {} leaves that field absent, so {"GET", {}, {}, at} carries only
  // If-Modified-Since. A new member put between them would shift the meaning of these rows.
  const struct {
    const char* name;
    ConditionalFields fields;
    Precondition expected;
  } cases[] = {
      {"none", {"GET"}, Precondition::Proceed},
      // If-None-Match: a weak comparison, "*" for any version, lists in any spacing.
      {"If-None-Match: the tag", {"GET", {}, tag}, Precondition::NotModified},
      {"If-None-Match: its weak form", {"GET", {}, weak}, Precondition::NotModified},
      {"If-None-Match: *", {"GET", {}, " * "}, Precondition::NotModified},
      {"If-None-Match: another tag", {"GET", {}, std::string(other)}, Precondition::Proceed},
      {"If-None-Match: a list holding it",
       {"GET", {}, std::string(other) + " ,\t" + tag},
       Precondition::NotModified},
      {"If-None-Match: two field lines joined",
       {"GET", {}, std::string(other) + "," + tag},
       Precondition::NotModified},
      {"If-None-Match: an unquoted tag",
       {"GET", {}, std::string(etag.substr(1, 40))},
       Precondition::Proceed},
      {"If-None-Match: broken before the tag",
       {"GET", {}, "\"open, " + tag},
       Precondition::Proceed},
      {"If-None-Match on HEAD", {"HEAD", {}, tag}, Precondition::NotModified},
      {"If-None-Match on another method", {"POST", {}, tag}, Precondition::Failed},
      // If-Modified-Since: only without If-None-Match, only a valid single date.
      {"If-Modified-Since: its date", {"GET", {}, {}, at}, Precondition::NotModified},
      {"If-Modified-Since: later", {"GET", {}, {}, after}, Precondition::NotModified},
      {"If-Modified-Since: earlier", {"GET", {}, {}, before}, Precondition::Proceed},
      {"If-Modified-Since: RFC 850 form",
       {"GET", {}, {}, "Sunday, 06-Nov-94 08:49:37 GMT"},
       Precondition::NotModified},
      {"If-Modified-Since: asctime form",
       {"GET", {}, {}, "Sun Nov  6 08:49:37 1994"},
       Precondition::NotModified},
      {"If-Modified-Since: no date", {"GET", {}, {}, "yesterday"}, Precondition::Proceed},
      {"If-Modified-Since on POST", {"POST", {}, {}, at}, Precondition::Proceed},
      {"If-None-Match overrides If-Modified-Since (no match)",
       {"GET", {}, std::string(other), at},
       Precondition::Proceed},
      {"If-None-Match overrides If-Modified-Since (match)",
       {"GET", {}, tag, before},
       Precondition::NotModified},
      // If-Match: a strong comparison; it comes first, and overrides If-Unmodified-Since.
      {"If-Match: the tag", {"GET", tag}, Precondition::Proceed},
      {"If-Match: *", {"GET", "*"}, Precondition::Proceed},
      {"If-Match: its weak form", {"GET", weak}, Precondition::Failed},
      {"If-Match: another tag", {"GET", std::string(other)}, Precondition::Failed},
      {"If-Match fails before If-None-Match is weighed",
       {"GET", std::string(other), tag},
       Precondition::Failed},
      {"If-Match holds, then If-None-Match", {"GET", tag, tag}, Precondition::NotModified},
      {"If-Match overrides If-Unmodified-Since",
       {"GET", tag, {}, {}, before},
       Precondition::Proceed},
      {"If-Unmodified-Since: earlier", {"GET", {}, {}, {}, before}, Precondition::Failed},
      {"If-Unmodified-Since: its date", {"GET", {}, {}, {}, at}, Precondition::Proceed},
      {"If-Unmodified-Since: no date", {"GET", {}, {}, {}, "now"}, Precondition::Proceed},
      {"If-Unmodified-Since holds, then If-Modified-Since",
       {"GET", {}, {}, at, at},
       Precondition::NotModified},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The call is unqualified and has no using declaration: it is found through the namespace of
    // its argument types. Changing the fields to a type from elsewhere would break the lookup.
    EXPECT_EQ(evaluate_preconditions(row.fields, file), row.expected);
  }
}

// Two versions written within one second share the Last-Modified of that second: a date names
// only a version written at the very second, never one written later in it.
TEST(ConditionalRequestTest, ADateNamesNoVersionWrittenLaterInItsSecond) {
  // The file was written at 08:49:37.5. A client that names :37 may hold a version written earlier
  // in that second, so it gets the file again, while :38 lies after the write and gives
  // NotModified. If-Unmodified-Since mirrors this: :37 fails and :38 proceeds.
  const Validators file{etag, modified, 500'000'000};
  const struct {
    const char* name;
    ConditionalFields fields;
    Precondition expected;
  } cases[] = {
      {"If-Modified-Since: its second", {"GET", {}, {}, at}, Precondition::Proceed},
      {"If-Modified-Since: the second after", {"GET", {}, {}, after}, Precondition::NotModified},
      {"If-Unmodified-Since: its second", {"GET", {}, {}, {}, at}, Precondition::Failed},
      {"If-Unmodified-Since: the second after", {"GET", {}, {}, {}, after}, Precondition::Proceed},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(evaluate_preconditions(row.fields, file), row.expected);
  }
  ConditionalFields range{"GET"};
  // The date equals the file's Last-Modified, yet two versions could share it. Joining a part of
  // one to a part of the other would give a broken file, so the range is dropped. The tag names
  // one version and still lets the range apply.
  range.if_range = at;
  EXPECT_FALSE(range_applies(range, file));
  range.if_range = std::string(etag);
  EXPECT_TRUE(range_applies(range, file));
}

// A false result means that the Range is ignored and the whole file is sent. The comparison is
// strong, so the weak form of the right tag doesn't do, and a date must be equal: a later one,
// enough for If-Modified-Since, is refused here.
TEST(ConditionalRequestTest, IfRangeNamesThisVersionOrTheRangeIsDropped) {
  const Validators file{etag, modified};
  const std::string tag(etag);
  const struct {
    const char* name;
    // An absent If-Range differs from one that can't be read: without the field the range applies,
    // with "soon" it doesn't.
    std::optional<std::string> if_range;
    bool applies;
  } cases[] = {
      {"no If-Range", std::nullopt, true},
      {"the tag", tag, true},
      {"the tag with spaces", " " + tag + " ", true},
      {"another tag", std::string(other), false},
      {"the weak form", "W/" + tag, false},
      {"the exact date", at, true},
      {"the date in RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"a later date", after, false},
      {"an earlier date", before, false},
      {"no validator", "soon", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ConditionalFields fields{"GET"};
    fields.if_range = row.if_range;
    EXPECT_EQ(range_applies(fields, file), row.applies);
  }
}

TEST(ConditionalRequestTest, ReadsTheThreeFormsOfAnHttpDateAndNothingElse) {
  const struct {
    std::string text;
    // An empty optional stands for text that is no date. Zero can't serve for that, since it is
    // the valid result for 1 January 1970.
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {at, modified},
      {"Sunday, 06-Nov-94 08:49:37 GMT", modified},
      {"Sun Nov  6 08:49:37 1994", modified},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
      {"Thursday, 01-Jan-69 00:00:00 GMT", 3124224000},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 30 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov +994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(update_server::parse_http_date(row.text), row.seconds);
  }
  // The nanoseconds are cut off, not rounded: 999999999 of them must not turn :37 into :38.
  EXPECT_EQ(update_server::http_date({modified, 999999999}), at);
  // The current time can't be compared with a fixed value, so this checks only that the parser
  // accepts what the formatter writes.
  EXPECT_EQ(update_server::parse_http_date(update_server::http_date_now()).has_value(), true);
}

TEST(ConditionalRequestTest, OnlyNamesThatFixTheBytesAreKeptForAYear) {
  using Kind = update_server::FileRole::Kind;
  // The first hash is that of the release, the second that of some other version, the third that
  // of the signature file. A path fixes its bytes only if the hash in it is the one of the file
  // being served.
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  const std::string base = "89abcdef0123456789abcdef0123456789abcdef";
  const std::string signature_sha1 = "fedcba9876543210fedcba9876543210fedcba98";
  // A year is 31536000 seconds, 365 days of 86400. A path with the hash of another version, or
  // with the right hash and one more digit, gets "no-cache", or a client could keep wrong bytes
  // for a year. A patch name needs both hashes: with one alone the file is taken for a plain
  // release.
  const struct {
    std::string path;
    Kind kind;
    std::string cache_control;
    // Rows that leave this out describe a file with the hash sha1; the signature rows give
    // signature_sha1 instead. The text is repeated because a member of a local struct can't take
    // its default from the local variable above.
    std::string file_sha1 = "0123456789abcdef0123456789abcdef01234567";
  } cases[] = {
      {"linux/launcher", Kind::Release, "no-cache"},
      {"linux/launcher.minisig", Kind::Signature, "no-cache", signature_sha1},
      {"linux/" + sha1 + "/launcher", Kind::Release, "public, max-age=31536000, immutable"},
      {"linux/" + sha1 + "/unsigned/launcher", Kind::Release,
       "public, max-age=31536000, immutable"},
      // The signature beside a release is not named by its own bytes: it can be signed anew.
      {"linux/" + sha1 + "/launcher.minisig", Kind::Signature, "no-cache", signature_sha1},
      {"linux/" + sha1 + "/" + signature_sha1 + "/launcher.minisig", Kind::Signature,
       "public, max-age=31536000, immutable", signature_sha1},
      {"linux/previous/" + sha1, Kind::Release, "public, max-age=31536000, immutable"},
      {"linux/patches/" + base + "-" + sha1 + ".zst", Kind::Patch,
       "public, max-age=31536000, immutable"},
      {"linux/patches/" + base + ".zst", Kind::Release, "no-cache"},
      {"linux/" + base + "/launcher", Kind::Release, "no-cache"},
      {"linux/" + sha1 + "0/launcher", Kind::Release, "no-cache"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(update_server::file_role(row.path, row.file_sha1).kind, row.kind);
    // With no age configured, a file whose name doesn't fix its bytes must be checked again on
    // each use.
    EXPECT_EQ(update_server::cache_control(
                  {}, update_server::file_role(row.path, row.file_sha1).content_named),
              row.cache_control);
  }
  // A configured age applies to names that can change their bytes: 60 seconds become max-age=60,
  // without "immutable".
  EXPECT_EQ(update_server::cache_control({std::chrono::seconds(60)}, false), "public, max-age=60");
}

}  // namespace
