/*
 * Turns a RelayConn into a plain byte stream. read starts each message with nextMessage and drains
 * it with readMessage, looping past message ends, so empty messages deliver nothing. write sends
 * each buffer as one binary message. Reads and writes each have their own cancellable signal
 * derived from the caller's ctx, and close cancels both before the closing handshake.
 */
#include "platform/ws/stream_view.h"

#include <utility>

namespace ws {

StreamView::StreamView(const base::Context& ctx, std::shared_ptr<RelayConn> conn)
    : conn_(std::move(conn)), writeSig_(base::withCancel(ctx)), readSig_(base::withCancel(ctx)) {
  // With the limit lifted, a binary message of any size can be read through the stream.
  conn_->setReadLimit(std::nullopt);
}

base::IoResult StreamView::read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 with no error before readMu_ is taken, since readMessage requires a
  // non-empty buffer.
  if (buf.empty()) return {};
  std::lock_guard<std::mutex> g(readMu_);
  for (;;) {
    if (eof_) return {0, base::kEOF};
    if (!inMessage_) {
      base::Result<int> type = conn_->nextMessage(readSig_.ctx);
      if (!type.ok()) {
        const auto* closed = base::as<CloseError>(type.error());
        if (closed != nullptr &&
            (closed->status() == kStatusNormalClosure || closed->status() == kStatusGoingAway)) {
          // Once set, every later read returns kEOF without touching the connection.
          eof_ = true;
          return {0, base::kEOF};
        }
        return {0, type.error()};
      }
      if (type.value() != kOpBinary) {
        base::Error err =
            base::newError("unexpected frame type read (expected " + messageTypeName(kOpBinary) +
                           "): " + messageTypeName(type.value()));
        // Runs to its end, close wait included, before the read returns.
        (void)conn_->close(kStatusUnsupportedData, err.message());
        return {0, err};
      }
      inMessage_ = true;
    }
    MessageRead r = conn_->readMessage(buf, readSig_.ctx);
    if (r.end) {
      inMessage_ = false;
      // An ended message, empty ones included, is not reported; the loop starts the next.
      continue;
    }
    if (r.err) return {r.n, r.err};
    if (r.n > 0) return {r.n, {}};
  }
}

base::IoResult StreamView::write(std::span<const std::uint8_t> buf) {
  std::lock_guard<std::mutex> g(writeMu_);
  base::IoResult r = conn_->writeMessage(buf, writeSig_.ctx);
  if (r.err) return {0, base::wrapf("failed to write msg: %w", r.err)};
  // A failed write reports 0 bytes, even when part of the frame may have reached the transport.
  return {buf.size(), {}};
}

base::Error StreamView::close() {
  writeSig_.cancel.cancel();
  readSig_.cancel.cancel();
  return conn_->close(kStatusNormalClosure, "");
}

}  // namespace ws
