/*
 * Decides from a response's status and headers how its body is delimited, then reads that body
 * through a BufferedReader. For chunked bodies, read steps a small state machine. nextChunk parses
 * a size line and moves from kSize to kData, or to kDone after the trailers. read copies the data
 * and, once a chunk is used up, consumes its line ending and returns to kSize. readLine serves
 * both steps and turns an end of input into kUnexpectedEOF.
 */
#include "platform/http/body_reader.h"

#include <algorithm>
#include <vector>

#include "platform/base/quote.h"

namespace http {

namespace {

constexpr std::size_t kMaxChunkLine = 4096;

bool parseDecimal(std::string_view s, std::uint64_t* out) {
  // Nineteen digits at most keep v below 2^64: the largest such number, 9999999999999999999, is
  // about 1e19.
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error unexpectedEOF(const base::Error& err) {
  return base::is(err, base::kEOF) ? base::kUnexpectedEOF : err;
}

}  // namespace

std::optional<std::uint64_t> BodyFraming::declared() const {
  switch (kind) {
    case Kind::kNone:
      return 0;
    case Kind::kLength:
      return length;
    default:
      return std::nullopt;
  }
}

base::Result<BodyFraming> bodyFraming(const ResponseHead& head) {
  BodyFraming f;
  if ((head.status >= 100 && head.status <= 199) || head.status == 204 || head.status == 304) {
    return f;
  }
  if (head.header.has("Transfer-Encoding")) {
    std::vector<std::string> codings = head.header.tokens("Transfer-Encoding");
    // Transfer-Encoding outranks Content-Length. A last coding other than chunked leaves the body
    // to run until the connection closes.
    bool chunked = !codings.empty() && equalFold(codings.back(), "chunked");
    f.kind = chunked ? BodyFraming::Kind::kChunked : BodyFraming::Kind::kUntilClose;
    return f;
  }
  if (head.header.has("Content-Length")) {
    std::optional<std::uint64_t> length;
    for (const std::string& t : head.header.tokens("Content-Length")) {
      std::uint64_t v = 0;
      // Every comma-separated piece must be a decimal number and all pieces must agree: "5, 5"
      // gives 5, while "5, 6" or "5x" is an error.
      if (!parseDecimal(t, &v) || (length && *length != v)) {
        return base::newError("malformed Content-Length " +
                              base::quote(head.header.get("Content-Length")));
      }
      length = v;
    }
    f.kind = BodyFraming::Kind::kLength;
    f.length = *length;
    return f;
  }
  f.kind = BodyFraming::Kind::kUntilClose;
  return f;
}

base::Result<std::string> BodyReader::readLine() {
  for (;;) {
    std::string_view have = in_->buffered();
    std::size_t lf = have.find('\n');
    if (lf != std::string_view::npos) {
      std::string line(have.substr(0, lf));
      in_->consume(lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // A line is refused only when it still has no LF after more than kMaxChunkLine bytes, which
    // caps how far the buffer grows.
    if (have.size() > kMaxChunkLine) return base::newError("malformed chunked encoding");
    if (base::Error err = in_->fill()) {
      // An error may arrive together with the bytes that complete the line; that line is served
      // before the error is reported.
      if (in_->buffered().find('\n') != std::string_view::npos) continue;
      return unexpectedEOF(err);
    }
  }
}

base::Error BodyReader::nextChunk() {
  base::Result<std::string> line = readLine();
  if (!line.ok()) return line.error();
  // Chunk extensions after ';' and the surrounding blanks are ignored, so "1a;x=y" yields 26.
  // Fifteen hex digits cap the size at 2^60.
  std::string_view size =
      trimBlanks(std::string_view(line.value()).substr(0, line.value().find(';')));
  if (size.empty() || size.size() > 15) return base::newError("malformed chunked encoding");
  std::uint64_t v = 0;
  for (char c : size) {
    int h = hexValue(c);
    if (h < 0) return base::newError("malformed chunked encoding");
    v = v * 16 + static_cast<std::uint64_t>(h);
  }
  if (v > 0) {
    remaining_ = v;
    chunk_ = Chunk::kData;
    return base::Error();
  }
  // The last chunk: trailer fields up to an empty line.
  for (;;) {
    base::Result<std::string> trailer = readLine();
    if (!trailer.ok()) return trailer.error();
    if (trailer.value().empty()) break;
  }
  chunk_ = Chunk::kDone;
  return base::Error();
}

base::IoResult BodyReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  switch (framing_.kind) {
    case BodyFraming::Kind::kNone:
      return {0, base::kEOF};
    case BodyFraming::Kind::kUntilClose:
      return in_->read(out);
    case BodyFraming::Kind::kLength: {
      if (remaining_ == 0) return {0, base::kEOF};
      // The read is cut to what the body has left, so the bytes behind it stay buffered for the
      // next reader.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
      base::IoResult r = in_->read(out.first(want));
      remaining_ -= r.n;
      if (r.err) r.err = unexpectedEOF(r.err);
      return r;
    }
    case BodyFraming::Kind::kChunked:
      break;
  }
  if (chunk_ == Chunk::kSize) {
    if (base::Error err = nextChunk()) return {0, err};
  }
  if (chunk_ == Chunk::kDone) return {0, base::kEOF};
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
  base::IoResult r = in_->read(out.first(want));
  remaining_ -= r.n;
  if (r.err) {
    r.err = unexpectedEOF(r.err);
    return r;
  }
  // A chunk may take several reads. With "5\r\nhello\r\n" and a 3-byte span, the first read
  // returns "hel"; the second returns "lo" and then consumes the CRLF.
  if (remaining_ == 0) {
    // The CRLF behind the chunk's data.
    base::Result<std::string> crlf = readLine();
    if (!crlf.ok()) return {r.n, crlf.error()};
    if (!crlf.value().empty()) return {r.n, base::newError("malformed chunked encoding")};
    chunk_ = Chunk::kSize;
  }
  return r;
}

}  // namespace http
