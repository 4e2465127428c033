/*
 * A Response keeps its head and, on the heap, the connection with its reader. readBody builds the
 * body reader from the head's framing on its first call, and keeps either that reader or the
 * framing error for every later call. takeUpgraded moves the connection and its buffered bytes out
 * and drops the stream. After that, reads, close and takeUpgraded return base::kClosed, and the
 * destructor closes nothing.
 */
#include "platform/http/response.h"

#include <algorithm>
#include <array>

namespace http {

Response::Response(url::URL url, net::ConnPtr conn)
    : url_(std::move(url)), stream_(std::make_unique<Stream>(std::move(conn))) {}

Response::~Response() {
  if (stream_ && stream_->conn) (void)stream_->conn->close();
}

base::IoResult Response::readBody(std::span<std::uint8_t> out) {
  if (!stream_ || !stream_->conn) return {0, base::kClosed};
  Stream& s = *stream_;
  if (!s.body && !s.bodyErr) {
    base::Result<BodyFraming> framing = bodyFraming(head_);
    if (framing.ok()) {
      s.body.emplace(s.reader, framing.value());
    } else {
      s.bodyErr = framing.error();
    }
  }
  if (s.bodyErr) return {0, s.bodyErr};
  return s.body->read(out);
}

base::IoResult Response::discardBody(std::size_t max) {
  std::array<std::uint8_t, 1024> buf;
  std::size_t total = 0;
  // With max 3000 the reads are 1024, 1024 and 952 bytes. A body that ends sooner stops the loop
  // at its end, and kEOF is then reported as no error.
  while (total < max) {
    std::size_t want = std::min(buf.size(), max - total);
    base::IoResult r = readBody(std::span<std::uint8_t>(buf.data(), want));
    total += r.n;
    if (r.err) return {total, base::is(r.err, base::kEOF) ? base::Error() : r.err};
  }
  return {total, base::Error()};
}

base::Error Response::close() {
  if (!stream_ || !stream_->conn) return base::kClosed;
  return stream_->conn->close();
}

base::Result<Upgraded> Response::takeUpgraded() {
  if (!stream_ || !stream_->conn) return base::kClosed;
  if (head_.status != 101) {
    return base::newError("response has status " + std::to_string(head_.status) +
                          ", not 101: the connection cannot be taken over");
  }
  if (head_.header.get("Upgrade").empty()) {
    return base::newError(
        "response switches protocols with an empty first Upgrade field: the connection cannot be "
        "taken over");
  }
  if (!head_.header.hasToken("Connection", "Upgrade")) {
    return base::newError(
        "response switches protocols without Connection: Upgrade: the connection cannot be "
        "taken over");
  }
  Upgraded up;
  up.buffered = stream_->reader.take();
  // Dropping the stream destroys the reader and any body reader, but not the connection, which up
  // now owns.
  up.conn = std::move(stream_->conn);
  stream_.reset();
  return up;
}

}  // namespace http
