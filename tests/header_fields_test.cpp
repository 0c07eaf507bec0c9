#include "shared/http/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shared::http::Method;
using shared::http::Request;

TEST(RequestHeaderLines, OursReplaceCurlsInLowercaseWithTheDefaultsAdded) {
  struct Row {
    const char* name;
    Request request;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"a plain GET",
       {.method = Method::Get, .url = {}, .headers = {}, .body = {}},
       {"Host:", "host: h:8080", "accept: */*", "accept-encoding: gzip", "Expect:"}},
      {"a POST announces its length",
       {.method = Method::Post,
        .url = {},
        .headers = {{"Content-Type", "application/json"}},
        .body = "{}"},
       {"Host:", "host: h:8080", "content-type: application/json", "accept: */*",
        "accept-encoding: gzip", "content-length: 2", "Expect:"}},
      {"the caller's accept and accept-encoding, in any case, stand alone",
       {.method = Method::Get,
        .url = {},
        .headers = {{"ACCEPT", "text/plain"}, {"Accept-Encoding", "identity"}},
        .body = {}},
       {"Host:", "host: h:8080", "accept: text/plain", "accept-encoding: identity", "Expect:"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shared::http::request_header_lines(row.request, "h:8080"), row.expected);
  }
}

}  // namespace
