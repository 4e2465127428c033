// Reading frames and messages. Payload bytes go straight into the caller's
// buffer; control frames met on the way are handled (control_frames.cpp).

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/ws/relay_conn.h"

namespace ws {

namespace {
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

base::Error RelayConn::readFailure(const base::Context& ctx, const base::Error& err) {
  // The watchdog has torn the connection down, or is about to.
  if (ctx.done()) return ctx.err();
  if (isClosed()) return base::kClosed;
  // The read is over, so the end of its signal must not tear the connection
  // down later: the closing handshake that usually follows a failed read
  // still has its close frame to send.
  if (base::Error closed = watchdog_.handOverRead(base::Context::background())) return closed;
  return err;
}

base::Error RelayConn::readHeaderFields(FrameHeader& h) {
  std::uint8_t b[8];
  // Byte 0 and byte 1 are fields of their own: the transport ending between
  // them is end-of-stream, not "unexpected EOF".
  if (base::Error err = reader_.readFull({b, 1}).err) return err;
  h.fin = (b[0] & 0x80) != 0;
  h.rsv1 = (b[0] & 0x40) != 0;
  h.rsv2 = (b[0] & 0x20) != 0;
  h.rsv3 = (b[0] & 0x10) != 0;
  h.opcode = b[0] & 0x0F;
  if (base::Error err = reader_.readFull({b, 1}).err) return err;
  h.masked = (b[0] & 0x80) != 0;
  const int len7 = b[0] & 0x7F;
  if (len7 == 126) {
    if (base::Error err = reader_.readFull({b, 2}).err) return err;
    h.length = (std::int64_t{b[0]} << 8) | b[1];
  } else if (len7 == 127) {
    if (base::Error err = reader_.readFull({b, 8}).err) return err;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    h.length = static_cast<std::int64_t>(v);
    if (h.length < 0) {
      return base::newError("received negative payload length: " + std::to_string(h.length));
    }
  } else {
    h.length = len7;
  }
  if (h.masked) {
    if (base::Error err = reader_.readFull(h.key).err) return err;
  }
  return {};
}

base::Result<FrameHeader> RelayConn::readDataFrameHeader(const base::Context& ctx,
                                                         detail::LockHold& hold) {
  const base::Context never = base::Context::background();
  for (;;) {
    if (base::Error err = watchdog_.handOverRead(ctx)) return err;
    FrameHeader h;
    if (base::Error err = readHeaderFields(h)) {
      return readFailure(ctx, base::wrap(err, "failed to read frame header"));
    }
    if (base::Error err = watchdog_.handOverRead(never)) return err;

    if (h.rsv1 || h.rsv2 || h.rsv3) {
      return protocolViolation(
          base::newError(std::string("received header with unexpected rsv bits set: ") +
                         boolText(h.rsv1) + ":" + boolText(h.rsv2) + ":" + boolText(h.rsv3)));
    }
    switch (h.opcode) {
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (base::Error err = handleControlFrame(h, ctx, hold)) {
          if (h.opcode == kOpClose && base::as<CloseError>(err) != nullptr) return err;
          return base::wrapf("failed to handle control frame " + opcodeName(h.opcode) + ": %w",
                             err);
        }
        continue;
      case kOpContinuation:
      case kOpText:
      case kOpBinary:
        return h;
      default:
        return protocolViolation(base::newError("received unknown opcode " + opcodeName(h.opcode)));
    }
  }
}

base::IoResult RelayConn::readPayload(std::span<std::uint8_t> dst, const base::Context& ctx) {
  if (base::Error err = watchdog_.handOverRead(ctx)) return {0, err};
  base::IoResult r = reader_.readFull(dst);
  if (r.err) {
    return {r.n, readFailure(ctx, base::wrapf("failed to read frame payload: %w", r.err))};
  }
  if (base::Error err = watchdog_.handOverRead(base::Context::background())) return {r.n, err};
  return r;
}

base::Error RelayConn::discardPayload(const base::Context& ctx) {
  if (frameRemaining_ <= 0) return {};
  if (base::Error err = watchdog_.handOverRead(ctx)) return err;
  if (base::Error err = reader_.discard(static_cast<std::uint64_t>(frameRemaining_))) {
    return readFailure(ctx, base::wrapf("failed to read frame payload: %w", err));
  }
  frameRemaining_ = 0;
  return watchdog_.handOverRead(base::Context::background());
}

base::Result<int> RelayConn::nextMessage(const base::Context& ctx) {
  auto fail = [](const base::Error& err) { return base::wrap(err, "failed to get reader"); };
  if (base::Error err = readLock_.lock(ctx)) return fail(err);
  detail::LockHold hold(readLock_);
  if (!finalFrame_) {
    // Only after the transport ended inside a fragmented message.
    return fail(base::newError("previous message not read to completion"));
  }
  base::Result<FrameHeader> h = readDataFrameHeader(ctx, hold);
  if (!h.ok()) return fail(h.error());
  if (h.value().opcode == kOpContinuation) {
    return fail(protocolViolation(
        base::newError("received continuation frame without text or binary frame")));
  }
  finalFrame_ = h.value().fin;
  frameRemaining_ = h.value().length;
  const std::int64_t limit = readLimit_.load(std::memory_order_relaxed);
  messageLimit_ = limit >= 0 ? std::optional<std::int64_t>(limit) : std::nullopt;
  budget_ = messageLimit_;
  return h.value().opcode;
}

MessageRead RelayConn::readMessage(std::span<std::uint8_t> buf, const base::Context& ctx) {
  // A failure that holds end-of-stream ends the message, short; the state
  // stays, so that a fragmented message cut short fails the next message.
  auto fail = [](std::size_t n, const base::Error& err) {
    if (base::is(err, base::kEOF)) return MessageRead{n, n == 0, {}};
    return MessageRead{n, false, base::wrapf("failed to read: %w", err)};
  };
  if (buf.empty()) return {};
  if (base::Error err = readLock_.lock(ctx)) return fail(0, err);
  detail::LockHold hold(readLock_);

  while (frameRemaining_ == 0) {
    if (finalFrame_) return {0, true, {}};
    base::Result<FrameHeader> h = readDataFrameHeader(ctx, hold);
    if (!h.ok()) return fail(0, h.error());
    if (h.value().opcode != kOpContinuation) {
      return fail(0, protocolViolation(base::newError(
                         "received new data message without finishing the previous message")));
    }
    finalFrame_ = h.value().fin;
    frameRemaining_ = h.value().length;
  }

  if (budget_) {
    // Checked only when there are bytes to deliver, so that a message of
    // exactly the limit's size is read whole.
    if (*budget_ == 0) {
      std::string text = "read limited at " +
                         std::to_string(static_cast<std::uint64_t>(*messageLimit_) + 1) + " bytes";
      (void)writeCloseFrame(kStatusMessageTooBig, text);
      return fail(0, base::newError(text));
    }
    if (static_cast<std::uint64_t>(*budget_) < buf.size()) {
      buf = buf.first(static_cast<std::size_t>(*budget_));
    }
  }
  if (static_cast<std::uint64_t>(frameRemaining_) < buf.size()) {
    buf = buf.first(static_cast<std::size_t>(frameRemaining_));
  }

  base::IoResult r = readPayload(buf, ctx);
  frameRemaining_ -= static_cast<std::int64_t>(r.n);
  if (budget_) *budget_ -= static_cast<std::int64_t>(r.n);
  if (r.err) return fail(r.n, r.err);
  return {r.n, false, {}};
}

}  // namespace ws
