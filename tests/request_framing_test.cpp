// The update server's framing of requests: where each ends, and which it refuses because two
// readers could see the end in different places.
#include "server/http/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using update_server::FramedRequest;
using update_server::FramingRefusal;
using update_server::PartialRequest;
using update_server::RequestFramer;

// Left open on purpose: there is no blank line yet, so a case can append more header fields and
// then end the head itself with an empty line.
const std::string head = "POST /update-check.php HTTP/1.1\r\nHost: x\r\n";

/// "framed N", "partial", "partial, head whole, continue", or "refused STATUS: reason".
std::string framing_of(const std::string& bytes) {
  // A new framer for each call keeps one case's scan position and state out of the next. The empty
  // braces take the default limits, which the size cases below depend on.
  RequestFramer framer({});
  const auto framing = framer.scan(bytes);
  if (const auto* framed = std::get_if<FramedRequest>(&framing))
    return "framed " + std::to_string(framed->size);
  if (const auto* refused = std::get_if<FramingRefusal>(&framing))
    return "refused " + std::to_string(refused->status) + ": " + refused->reason;
  // std::get throws when the variant holds something else, so a result that is none of the three
  // kinds fails the test instead of passing as partial.
  const auto& partial = std::get<PartialRequest>(framing);
  return std::string("partial") + (partial.head_whole ? ", head whole" : "") +
         (partial.expects_continue ? ", continue" : "");
}

TEST(RequestFramingTest, FindsTheEndOfEachRequestOrRefusesIt) {
  const std::string get = "GET /releases/linux/launcher HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string body = std::string(65536, ' ');
  const std::string framed = "";  // the request, and nothing after it
  const struct {
    const char* name;
    std::string request;
    std::string framing;  // framed: the request's own bytes are the request
    std::string after{};  // bytes that follow the request
  } cases[] = {
      {"a head without a body", get, framed},
      {"the next request after it is not part of it", get, framed, get},
      {"a head not yet whole", get.substr(0, 30), "partial"},
      {"a body by length", head + "Content-Length: 5\r\n\r\nhello", framed, get},
      {"a GET's body is part of the GET",
       "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(get.size()) + "\r\n\r\n" + get,
       framed},
      {"a body not yet whole", head + "Content-Length: 5\r\n\r\nhel", "partial, head whole"},
      {"field names in any case", head + "content-LENGTH:5\r\n\r\nhello", framed},
      {"the same length twice", head + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       framed},
      {"a body as large as allowed", head + "Content-Length: 65536\r\n\r\n" + body, framed},
      {"chunks", chunked + "5\r\nhello\r\n3;name=value\r\n, x\r\n0\r\n\r\n", framed, get},
      {"chunks with trailer fields", chunked + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", framed},
      {"chunks not yet whole", chunked + "5\r\nhello\r\n", "partial, head whole"},
      {"a wish to be told to go on", head + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "partial, head whole, continue"},
      {"Transfer-Encoding with Content-Length",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "refused 400: Transfer-Encoding together with Content-Length"},
      {"Content-Length after Transfer-Encoding",
       chunked.substr(0, chunked.size() - 2) + "Content-Length: 5\r\n\r\n0\r\n\r\n",
       "refused 400: Transfer-Encoding together with Content-Length"},
      {"two differing lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "refused 400: differing Content-Length headers"},
      {"a list of lengths", head + "Content-Length: 5, 5\r\n\r\nhello",
       "refused 400: invalid Content-Length"},
      {"a signed length", head + "Content-Length: +5\r\n\r\nhello",
       "refused 400: invalid Content-Length"},
      {"another coding", head + "Transfer-Encoding: gzip\r\n\r\n",
       "refused 400: unsupported Transfer-Encoding"},
      {"chunked after another coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "refused 400: unsupported Transfer-Encoding"},
      {"chunked twice",
       chunked.substr(0, chunked.size() - 2) + "Transfer-Encoding: chunked\r\n\r\n",
       "refused 400: unsupported Transfer-Encoding"},
      {"a space before the colon", head + "Content-Length : 5\r\n\r\nhello",
       "refused 400: malformed header line"},
      {"a line without a colon", head + "Content-Length 5\r\n\r\nhello",
       "refused 400: malformed header line"},
      {"a folded line", head + "Content-Length: 5\r\n 6\r\n\r\nhello",
       "refused 400: folded header line"},
      {"a bare line feed", "GET / HTTP/1.1\nHost: x\n\n",
       "refused 400: a line of the request head does not end in CR LF"},
      {"a bare carriage return", head + "X-A: 1\rContent-Length: 5\r\n\r\nhello",
       "refused 400: malformed header line"},
      {"a chunk size that is not hexadecimal", chunked + "5x\r\nhello\r\n0\r\n\r\n",
       "refused 400: malformed chunk"},
      {"a chunk without its line end", chunked + "5\r\nhelloX\r\n0\r\n\r\n",
       "refused 400: malformed chunk"},
      {"a body announced too large", head + "Content-Length: 65537\r\n\r\n",
       "refused 413: request body too large"},
      {"a length past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n",
       "refused 413: request body too large"},
      {"a chunk announced too large", chunked + "10001\r\n", "refused 413: request body too large"},
      {"chunks adding up to too much",
       chunked + "8000\r\n" + body.substr(0, 32768) + "\r\n8001\r\n",
       "refused 413: request body too large"},
      {"a head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(40000, 'a'),
       "refused 431: request head too large"},
      {"a chunk line over its limit that came whole",
       chunked + "5;" + std::string(5000, 'a') + "\r\nhello\r\n0\r\n\r\n",
       "refused 400: malformed chunk"},
      {"a trailer field over the limit of a line",
       chunked + "0\r\nX-Sum: " + std::string(5000, 'a') + "\r\n\r\n",
       "refused 400: malformed chunk"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string expected =
        row.framing.empty() ? "framed " + std::to_string(row.request.size()) : row.framing;
    EXPECT_EQ(framing_of(row.request + row.after), expected);
  }
}

// A head that comes a byte at a time is framed as it would be at once, and so are the chunks.
TEST(RequestFramingTest, ScansOnAsBytesCome) {
  const std::string request =
      head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  // The buffer ends with the first line of another request, "GET / HTTP/1.1" and CR LF, which is
  // 14 + 2 = 16 bytes. What comes before it is the request under test.
  const std::size_t size = request.size() - 16;
  RequestFramer framer({});
  // The same framer sees a prefix that grows by one byte, as a connection's buffer would. The loop
  // stops one byte short of the end, since at that length the last chunk's closing line feed is
  // still to come.
  for (std::size_t length = 1; length < size; ++length) {
    const auto framing = framer.scan(std::string_view(request).substr(0, length));
    ASSERT_TRUE(std::holds_alternative<PartialRequest>(framing)) << length;
  }
  // Now the buffer runs past the end of the request, and the reported size must leave out the 16
  // bytes of the next one.
  const auto framing = framer.scan(request);
  ASSERT_TRUE(std::holds_alternative<FramedRequest>(framing));
  EXPECT_EQ(std::get<FramedRequest>(framing).size, size);

  // The next request is framed from its own start.
  framer.reset();
  // This text starts at offset 0 again, so it relies on the reset above to drop the position
  // reached in the longer buffer. Its size is 14 characters of request line and two CR LF pairs,
  // 18 in all.
  const auto next = framer.scan("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<FramedRequest>(next));
  EXPECT_EQ(std::get<FramedRequest>(next).size, 18u);
}

// Chunk lines cost wire bytes that the body's limit does not count: a request that fills all a
// request may take on the wire and is still not whole is refused then, whether it stops in a
// chunk's data or in its line, as the connection reads no more of it.
TEST(RequestFramingTest, ARequestUnframedAtTheWireLimitIsTooLarge) {
  const update_server::FramingLimits limits{.head_bytes = 64, .body_bytes = 16};
  // Three bytes of content in 39 on the wire.
  const std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string("1;x=aaaa\r\nb\r\n1;x=aaaa\r\nb\r\n1;x=aaaa\r\nb\r\n");
  for (const std::string& cut : {std::string("8\r\nbbbb"), std::string("8;x=a")}) {
    SCOPED_TRACE(cut);
    RequestFramer framer(limits);
    EXPECT_TRUE(std::holds_alternative<PartialRequest>(framer.scan(request + cut)));
    const std::string full =
        request + cut + std::string(limits.wire_bytes() - request.size() - cut.size(), 'b');
    const auto framing = framer.scan(full);
    ASSERT_TRUE(std::holds_alternative<FramingRefusal>(framing));
    EXPECT_EQ(std::get<FramingRefusal>(framing).status, 413);
  }
}

// Trailer fields can take a request past the wire limit after its last chunk: it is refused
// as too large whether its bytes come all at once or in parts, never framed beyond the limit.
TEST(RequestFramingTest, BytesBeyondTheWireLimitAreNeverFramedWhateverTheirSplit) {
  const update_server::FramingLimits limits{.head_bytes = 64, .body_bytes = 16};
  std::string request = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  while (request.size() < limits.wire_bytes() + 20)
    request += "X-T: aaaaaaaa\r\n";
  request += "\r\n";
  for (std::size_t cut = 1; cut < request.size(); cut += 7) {
    SCOPED_TRACE(cut);
    RequestFramer framer(limits);
    (void)framer.scan(std::string_view(request).substr(0, cut));
    const auto framing = framer.scan(request);
    ASSERT_TRUE(std::holds_alternative<FramingRefusal>(framing));
    EXPECT_EQ(std::get<FramingRefusal>(framing).status, 413);
  }
}

}  // namespace
