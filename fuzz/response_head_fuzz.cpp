// The HTTP response head reader over an in-memory connection. The outcome
// must not depend on how the bytes are cut into reads: the stream is read
// once in pieces of a size taken from the input and once whole, and the two
// results (record or error message, and the bytes left behind the head) must
// agree. What is left must be the end of the stream, untouched.
//
// Input: one byte choosing the piece size, one choosing the byte limit, then
// the stream.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "platform/base/quote.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/response_head.h"

namespace {

struct Outcome {
  std::string text;  // the record, or the error message
  std::string rest;  // what reads after the head return
};

std::string describe(const http::ResponseHead& h) {
  std::string s =
      base::quote(h.proto) + " " + std::to_string(h.status) + " " + base::quote(h.reason);
  for (const http::Header::Field& f : h.header.fields()) {
    s += "\n  " + base::quote(f.name) + ":";
    for (const std::string& v : f.values) s += " " + base::quote(v);
  }
  return s;
}

Outcome readHead(std::string_view input, const std::string& stream, std::size_t piece,
                 std::size_t limit) {
  fuzz::MemoryConn conn(stream, piece);
  http::BufferedReader r(conn);
  base::Result<http::ResponseHead> head = http::readResponseHead(r, limit);
  Outcome out;
  if (!head.ok()) {
    out.text = "error: " + head.error().message();
    if (head.error().message().empty()) fuzz::fail("failure without a message", input);
    return out;
  }
  const http::ResponseHead& h = head.value();
  if (h.status < 100 || h.status > 999 || (h.status < 200 && h.status != 101)) {
    fuzz::fail("final head with a status out of range", input, describe(h));
  }
  for (const http::Header::Field& f : h.header.fields()) {
    (void)h.header.tokens(f.name);
    (void)http::canonicalName(f.name);
  }
  out.text = describe(h);
  std::uint8_t buf[512];
  for (;;) {
    base::IoResult res = r.read(buf);
    out.rest.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.err) {
      if (!base::is(res.err, base::kEOF)) {
        fuzz::fail("reading behind the head failed", input, res.err.message());
      }
      break;
    }
  }
  if (out.rest.size() > stream.size() ||
      stream.compare(stream.size() - out.rest.size(), out.rest.size(), out.rest) != 0) {
    fuzz::fail("bytes behind the head are not the end of the stream", input,
               "rest: " + base::quote(out.rest));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = 1 + data[0] % 32;
  // Mostly the real limit; sometimes a small one, so the limit is reached.
  const std::size_t limit = data[1] < 0xC0 ? http::kMaxResponseHeadBytes : (data[1] - 0xC0) * 8;
  const std::string stream(input.substr(2));

  // Also the parser alone, on the whole text.
  (void)http::parseResponseHead(stream);

  Outcome inPieces = readHead(input, stream, piece, limit);
  Outcome whole = readHead(input, stream, stream.size(), limit);
  if (inPieces.text != whole.text || inPieces.rest != whole.rest) {
    fuzz::fail("the outcome depends on how the stream is cut", input,
               "in pieces of " + std::to_string(piece) + ": " + inPieces.text +
                   "\n  whole: " + whole.text);
  }
  return 0;
}
