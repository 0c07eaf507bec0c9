#include "shared/minisign/release_target.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shared::minisign::check_target;
using shared::minisign::ReleaseTarget;

// A trusted comment binds its signature to one file on one platform; everything that would
// let a signature for another release pass is refused, with the reason.
TEST(ReleaseTarget, TrustedCommentMustNameTheFileAndThePlatform) {
  const ReleaseTarget launcher_on_linux{"launcher", "linux"};
  struct Case {
    std::string comment;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"timestamp:1797767132\tfile:launcher\tos:linux", ""},
      {"timestamp:1797767132\tos:linux\tfile:launcher\thashed", ""},
      {"timestamp:1797767132\tfile:launcher\thashed\tos:linux\tversion 2.0", ""},
      // Another platform's release, the bootstrap, and minisign's default comment.
      {"timestamp:1797767132\tfile:launcher\tos:macos",
       "trusted comment names os:macos, not os:linux"},
      {"timestamp:1797767132\tfile:bootstrap\tos:linux",
       "trusted comment names file:bootstrap, not file:launcher"},
      {"timestamp:1797767132\tfile:launcher\thashed", "trusted comment has no os: field"},
      {"timestamp:1797767132\tos:linux", "trusted comment has no file: field"},
      // Whole fields only: a prefix, a longer name, a blank or another case is another name.
      {"timestamp:1797767132\tfile:launcher2\tos:linux",
       "trusted comment names file:launcher2, not file:launcher"},
      {"timestamp:1797767132\tfile:launcher\tos:linux ",
       "trusted comment names os:linux , not os:linux"},
      {"timestamp:1797767132\tfile:Launcher\tos:Linux",
       "trusted comment names file:Launcher, not file:launcher"},
      {"timestamp:1797767132\tfile:launcher os:linux",
       "trusted comment names file:launcher os:linux, not file:launcher"},
      // The signer's text is shown quoted where it holds what a terminal would act on.
      {"timestamp:1797767132\tfile:launcher\tos:\x1b[2Jlinux",
       "trusted comment names os:\"\\u{1b}[2Jlinux\", not os:linux"},
      // A field given twice could be read either way.
      {"timestamp:1797767132\tfile:launcher\tos:linux\tos:macos",
       "trusted comment has more than one os: field"},
      {"timestamp:1797767132\tfile:launcher\tfile:launcher\tos:linux",
       "trusted comment has more than one file: field"},
      {"timestamp:1797767132\tfile:launcher\tos:linux\ttimestamp:1",
       "trusted comment has more than one timestamp: field"},
      // Without its time first a signature could not be told from an older one.
      {"file:launcher\tos:linux\ttimestamp:1797767132",
       "trusted comment does not start with a timestamp"},
      {"launcher 2.0", "trusted comment does not start with a timestamp"},
      {"", "trusted comment does not start with a timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto checked = check_target(c.comment, launcher_on_linux);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().describe();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().describe(), c.error);
    }
  }
}

}  // namespace
