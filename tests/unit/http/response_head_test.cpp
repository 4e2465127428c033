/*
 * Checks readResponseHead, which reads a status line and its fields from a BufferedReader over
 * scripted chunks. It skips interim 1xx heads other than 101 and returns the final head. Bytes
 * after that head stay in the reader for the next consumer. Each text is fed under every chunking
 * the helper gives, so lines split across reads must parse alike. The tests also fix the exact
 * error messages, the difference between a stream with no bytes and one cut short, and a size
 * limit that counts every head read.
 */
#include "platform/http/response_head.h"

#include <gtest/gtest.h>

#include "tests/unit/http/chunk_conn.h"

namespace http {
namespace {

using httptest::ChunkConn;

// One read's outcome: the parsed head or its error, plus the bytes left behind it.
struct Read {
  base::Result<ResponseHead> head;
  std::string rest;  // what the stream still yields behind the head
};

// Builds the reader, reads one head under the given limit, and then collects whatever the reader
// still yields.
Read readFrom(std::vector<std::string> chunks, std::size_t limit = kMaxResponseHeadBytes) {
  ChunkConn conn(std::move(chunks));
  BufferedReader r(conn);
  base::Result<ResponseHead> head = readResponseHead(r, limit);
  return {std::move(head), httptest::remainder(r)};
}

TEST(ResponseHead, ReadsStatusFieldsAndKeepsBytesBehind) {
  const std::string text =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: keep-alive\r\n"
      "connection:   Upgrade  \r\n"
      "Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "\r\n"
      "\x82\x03"
      "abc";
  for (const auto& chunks : httptest::wholeAndBytewise(text)) {
    Read got = readFrom(chunks);
    ASSERT_TRUE(got.head.ok()) << got.head.error().message();
    const ResponseHead& h = got.head.value();
    EXPECT_EQ(h.proto, "HTTP/1.1");
    EXPECT_EQ(h.status, 101);
    EXPECT_EQ(h.reason, "Switching Protocols");
    // Field lookup ignores case.
    EXPECT_EQ(h.header.get("UPGRADE"), "websocket");
    ASSERT_NE(h.header.values("Connection"), nullptr);
    // Two Connection lines, spelled differently, collect in order under one name. The blanks
    // around "Upgrade" are trimmed.
    EXPECT_EQ(*h.header.values("Connection"), (std::vector<std::string>{"keep-alive", "Upgrade"}));
    // No blank after the colon is still accepted.
    EXPECT_EQ(h.header.get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Bytes read behind the head are someone else's: a frame sent in the
    // same segment as the 101 response.
    EXPECT_EQ(got.rest,
              "\x82\x03"
              "abc");
  }
}

TEST(ResponseHead, ReadingVariants) {
  struct Case {
    const char* why;
    std::string text;
    int status;
    std::string reason;
    std::string field;  // name of a field to look at
    std::string value;  // its first value
  };
  // In the folded case, "a" plus a continuation line of blanks and a tab then "b" becomes "a b".
  // In the informational cases, the X of interim heads is discarded and only the final head's X
  // counts.
  const Case cases[] = {
      {"bare LF ends lines", "HTTP/1.1 200 OK\nX: 1\n\n", 200, "OK", "X", "1"},
      {"no reason text", "HTTP/1.1 404\r\n\r\n", 404, "", "X", ""},
      {"reason with blanks", "HTTP/1.0 503 Service Unavailable Now\r\n\r\n", 503,
       "Service Unavailable Now", "X", ""},
      {"folded field reads as one blank", "HTTP/1.1 200 OK\r\nX: a\r\n \t b\r\n\r\n", 200, "OK",
       "X", "a b"},
      {"empty value", "HTTP/1.1 200 OK\r\nX:\r\n\r\n", 200, "OK", "X", ""},
      {"100 Continue is skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Up\r\nX: 2\r\n\r\n",
       101, "Up", "X", "2"},
      {"several informational responses with fields",
       "HTTP/1.1 103 Early Hints\r\nX: hint\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 401 Unauthorized\r\nX: final\r\n\r\n",
       401, "Unauthorized", "X", "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& chunks : httptest::wholeAndBytewise(c.text)) {
      Read got = readFrom(chunks);
      ASSERT_TRUE(got.head.ok()) << got.head.error().message();
      EXPECT_EQ(got.head.value().status, c.status);
      EXPECT_EQ(got.head.value().reason, c.reason);
      // Rows with no X field expect "" from get.
      EXPECT_EQ(got.head.value().header.get(c.field), c.value);
      // Interim heads are consumed, and these texts end with the final head, so nothing is left.
      EXPECT_EQ(got.rest, "");
    }
  }
}

TEST(ResponseHead, MalformedHeadsFailWithTheirFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A leading blank line gives an empty status line, and HTTP/2 is rejected. A status must be
  // three digits and at least 100. The control byte is shown escaped, and a fault in the head
  // after a 100 Continue is reported for that head.
  const Case cases[] = {
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", "malformed HTTP response \"\""},
      {"HTTX/1.1 200 OK\r\n\r\n", "malformed HTTP version \"HTTX/1.1\""},
      {"HTTP/2 200 OK\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 099 OK\r\n\r\n", "malformed HTTP status code \"099\""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "malformed header line \"NoColon\""},
      {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", "malformed header line \": v\""},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "malformed header field name \"Bad Name\""},
      {"HTTP/1.1 200 OK\r\n Folded: v\r\n\r\n",
       "malformed header: continuation line \" Folded: v\""},
      {"HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n", "malformed header line \"X: a\\x01z\""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2x0 OK\r\n\r\n",
       "malformed HTTP status code \"2x0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each bad text is fed as one chunk only.
    Read got = readFrom({c.text});
    ASSERT_FALSE(got.head.ok());
    EXPECT_EQ(got.head.error().message(), c.message);
  }
}

TEST(ResponseHead, StreamEndingEarly) {
  // A stream that yields no bytes at all reports kEOF.
  Read none = readFrom({});
  EXPECT_TRUE(base::is(none.head.error(), base::kEOF));
  EXPECT_EQ(none.head.error().message(), "server closed the connection without a response: EOF");

  // A complete 100 Continue head followed by the end of the stream still counts as cut short,
  // because a final head is owed.
  for (std::string cut :
       {"HTTP/1.1 101 Switching", "HTTP/1.1 101 OK\r\nX: 1\r\n", "HTTP/1.1 100 Continue\r\n\r\n"}) {
    SCOPED_TRACE(cut);
    Read got = readFrom({cut});
    EXPECT_TRUE(base::is(got.head.error(), base::kUnexpectedEOF));
    EXPECT_FALSE(base::is(got.head.error(), base::kEOF));
    EXPECT_EQ(got.head.error().message(), "response head cut short: unexpected EOF");
  }
}

TEST(ResponseHead, ReadErrorPassesThrough) {
  // The stream ends with kClosed instead of EOF, and the caller can still identify that error as
  // kClosed.
  ChunkConn conn({"HTTP/1.1 1"}, base::kClosed);
  BufferedReader r(conn);
  base::Result<ResponseHead> head = readResponseHead(r);
  EXPECT_TRUE(base::is(head.error(), base::kClosed));
}

TEST(ResponseHead, LimitCountsInformationalHeads) {
  // The limit covers all heads together. Here 25 + 36 = 61 bytes, so a limit of 61 passes even
  // with bytes behind the head, and 60 fails.
  const std::string info = "HTTP/1.1 100 Continue\r\n\r\n";              // 25 bytes
  const std::string final = "HTTP/1.1 101 Switching Protocols\r\n\r\n";  // 36 bytes
  ASSERT_EQ(info.size() + final.size(), 61u);
  EXPECT_TRUE(readFrom({info + final + "behind"}, 61).head.ok());
  Read over = readFrom({info + final}, 60);
  EXPECT_EQ(over.head.error().message(), "response head larger than 60 bytes");
  // A head that never ends stops at the limit rather than growing.
  Read endless = readFrom({std::string(4096, 'x'), std::string(4096, 'x')}, 5000);
  EXPECT_EQ(endless.head.error().message(), "response head larger than 5000 bytes");
}

TEST(ResponseHead, DefaultLimitIsTenMebibytes) {
  // 10485760 = 10 × 1024 × 1024.
  EXPECT_EQ(kMaxResponseHeadBytes, 10485760u);
  // A head of exactly the limit passes; one byte more fails.
  const std::string start = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string head = start;
  while (head.size() + field.size() + 2 <= kMaxResponseHeadBytes) head += field;
  std::string last = "X-Last: ";
  // The padding length subtracts 4 for X-Last's own CRLF and the closing blank line, so the total
  // hits the limit exactly.
  last += std::string(kMaxResponseHeadBytes - head.size() - last.size() - 4, 'l') + "\r\n";
  head += last + "\r\n";
  ASSERT_EQ(head.size(), kMaxResponseHeadBytes);
  EXPECT_TRUE(readFrom({head}).head.ok());
  std::string longer = head;
  // Inserting six bytes after the status line puts the head six bytes over the limit.
  longer.insert(start.size(), "Y: 1\r\n");
  EXPECT_EQ(readFrom({longer}).head.error().message(), "response head larger than 10485760 bytes");
}

}  // namespace
}  // namespace http
