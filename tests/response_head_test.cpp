/*
 * Feeds an HTTP answer's head to HeadReader line by line, as curl delivers it, and checks the
 * status and headers left at the end. Each table row gets a fresh reader, and take_line must
 * return true for the row's last line alone, the blank line that closes the final head.
 */
#include "shared/http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using shared::http::Headers;
using shared::http::HeadReader;

TEST(HeadReader, FinalHeadIsReadFromCurlsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // as curl hands them over
    // Characters other than digits are passed over, so "2x4" in the status line is expected as 24.
    int status;
    Headers headers;
  };
  const Case cases[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "ETag:\"v1\"\r\n", "\r\n"},
       200,
       {{"content-length", "5"}, {"etag", "\"v1\""}}},
      {"interim heads are passed over",
       {"HTTP/1.1 100 Continue\r\n", "X-Early: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
        "X-Late: 2\r\n", "\r\n"},
       404,
       {{"x-late", "2"}}},
      {"names and values trimmed, lines without a colon dropped",
       {"HTTP/1.1 206 Partial\n", " X-Thing \t:  spaced value \t\n", "no colon\r\n", "Empty:\r\n",
        "\n"},
       206,
       {{"x-thing", "spaced value"}, {"empty", ""}}},
      // Carriage returns before the line break are no part of a value.
      {"stray carriage returns",
       {"HTTP/1.1 200 OK\r\n", ":\xff\r\r\r\t\r\r\n", "ETag: \"v1\"\r\t\r\n", "\r\n"},
       200,
       {{"", "\xff"}, {"etag", "\"v1\""}}},
      {"a status of digits alone", {"HTTP/2 2x4\r\n", "\r\n"}, 24, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader reader;
    // In the interim row the blank line after 100 Continue must return false, and X-Early must be
    // gone once the 404 head is read.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(reader.take_line(c.lines[i]), i + 1 == c.lines.size()) << c.lines[i];
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(reader.status(), c.status);
    EXPECT_EQ(reader.headers(), c.headers);
    // After the final head, trailers of a chunked body are no part of it.
    EXPECT_FALSE(reader.take_line("X-Trailer: 1\r\n"));
    EXPECT_EQ(reader.headers(), c.headers);
  }
}

}  // namespace
