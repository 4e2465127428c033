/*
 * Tests bodyFraming, which decides from a response head how the body is delimited, and BodyReader,
 * which reads exactly that body from a BufferedReader. readAll connects a ChunkConn, a
 * BufferedReader, the framing and a BodyReader, and drains the body through a 7-byte buffer. It
 * then collects whatever the stream still yields, so each case checks both the body and that
 * reading stopped at the body's end. The framed cases run with the wire both whole and one byte
 * per read.
 */
#include "platform/http/body_reader.h"

#include <gtest/gtest.h>

#include "tests/unit/http/chunk_conn.h"

namespace http {
namespace {

using httptest::ChunkConn;

ResponseHead headWith(int status, Header header) {
  ResponseHead h;
  h.proto = "HTTP/1.1";
  h.status = status;
  h.header = std::move(header);
  return h;
}

struct Drained {
  std::string body;
  base::Error err;   // what ended the reading (kEOF at the body's end)
  std::string rest;  // what the stream still yields behind the body
};

Drained readAll(const ResponseHead& head, std::vector<std::string> chunks) {
  ChunkConn conn(std::move(chunks));
  BufferedReader in(conn);
  base::Result<BodyFraming> framing = bodyFraming(head);
  // A head whose framing fails is reported here; MalformedFraming checks those heads by calling
  // bodyFraming directly.
  EXPECT_TRUE(framing.ok()) << framing.error().message();
  BodyReader body(in, framing.value());
  Drained out;
  std::uint8_t buf[7];  // small, so chunks and lengths straddle reads
  for (;;) {
    base::IoResult r = body.read(buf);
    // Bytes are appended before err is checked, so data returned together with an error is kept,
    // as the truncated-body cases need.
    out.body.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) {
      out.err = r.err;
      break;
    }
  }
  // Reads through the same BufferedReader, so bytes it buffered but the body did not consume count
  // as rest, e.g. "NEXT".
  out.rest = httptest::remainder(in);
  return out;
}

TEST(BodyReader, FramedBodiesEndAtTheirEnd) {
  struct Case {
    const char* why;
    ResponseHead head;
    std::string wire;
    std::string body;
    std::string rest;
  };
  // 204, 304 and 101 have no body even with a Content-Length. Without framing, or when chunked is
  // not the last coding, the body runs to the end of the stream and rest is empty. "2, 2" is
  // accepted because its values agree.
  const Case cases[] = {
      {"declared length", headWith(401, {{"Content-Length", {"11"}}}), "hello worldNEXT",
       "hello world", "NEXT"},
      {"chunked with extension and trailer", headWith(302, {{"Transfer-Encoding", {"chunked"}}}),
       "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT", "hello0123456789",
       "NEXT"},
      {"no framing: up to the end of the stream", headWith(200, {}), "everything", "everything",
       ""},
      {"a coding other than chunked last: up to the end",
       headWith(200, {{"Transfer-Encoding", {"gzip"}}}), "zzz", "zzz", ""},
      {"204 has none", headWith(204, {{"Content-Length", {"4"}}}), "NEXT", "", "NEXT"},
      {"304 has none", headWith(304, {}), "NEXT", "", "NEXT"},
      {"101 has none", headWith(101, {}), "\x82\x00", "", "\x82\x00"},
      {"repeated equal lengths", headWith(200, {{"Content-Length", {"2, 2"}}}), "okNEXT", "ok",
       "NEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& chunks : httptest::wholeAndBytewise(c.wire)) {
      Drained d = readAll(c.head, chunks);
      EXPECT_EQ(d.body, c.body);
      EXPECT_TRUE(base::is(d.err, base::kEOF)) << d.err.message();
      EXPECT_EQ(d.rest, c.rest);
    }
  }
}

TEST(BodyReader, StreamEndingInsideABodyIsUnexpected) {
  // Ten bytes are declared but five arrive, so the end is kUnexpectedEOF, not kEOF.
  Drained length = readAll(headWith(200, {{"Content-Length", {"10"}}}), {"short"});
  EXPECT_EQ(length.body, "short");
  EXPECT_TRUE(base::is(length.err, base::kUnexpectedEOF));

  // The chunk declares 5 bytes and only "hel" arrives before the stream ends.
  Drained chunked = readAll(headWith(200, {{"Transfer-Encoding", {"chunked"}}}), {"5\r\nhel"});
  EXPECT_EQ(chunked.body, "hel");
  EXPECT_TRUE(base::is(chunked.err, base::kUnexpectedEOF));
}

TEST(BodyReader, MalformedFraming) {
  // In turn: a chunk size that is not hex, chunk data not followed by CRLF, and an empty size
  // line.
  for (std::string wire : {"zz\r\n", "5\r\nhelloXX\r\n", "\r\n"}) {
    SCOPED_TRACE(wire);
    Drained d = readAll(headWith(200, {{"Transfer-Encoding", {"chunked"}}}), {wire});
    EXPECT_EQ(d.err.message(), "malformed chunked encoding");
  }
  // Unlike "2, 2", the differing "1, 2" is rejected, as are a negative, a non-number and an empty
  // value.
  for (std::string length : {"-1", "abc", "1, 2", ""}) {
    SCOPED_TRACE(length);
    base::Result<BodyFraming> f = bodyFraming(headWith(200, {{"Content-Length", {length}}}));
    EXPECT_EQ(f.error().message(), "malformed Content-Length \"" + length + "\"");
  }
}

TEST(BodyReader, DeclaredLength) {
  auto declared = [](ResponseHead h) { return bodyFraming(h).value().declared(); };
  EXPECT_EQ(declared(headWith(302, {{"Content-Length", {"2048"}}})), 2048u);
  // A 204 declares zero with no header at all; an unframed 302 or a chunked one declares no length
  // (nullopt).
  EXPECT_EQ(declared(headWith(204, {})), 0u);
  EXPECT_EQ(declared(headWith(302, {})), std::nullopt);
  EXPECT_EQ(declared(headWith(302, {{"Transfer-Encoding", {"chunked"}}})), std::nullopt);
}

}  // namespace
}  // namespace http
