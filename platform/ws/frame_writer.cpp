// Writing frames: every frame is final and masked with 4 fresh random bytes,
// assembled in the write buffer and masked while it is copied there.

#include <cstdint>
#include <cstring>

#include "platform/ws/relay_conn.h"

namespace ws {

base::IoResult RelayConn::writeFrame(int opcode, std::span<const std::uint8_t> payload,
                                     const base::Context& ctx) {
  if (base::Error err = writeLock_.lock(ctx)) return {0, err};
  detail::LockHold hold(writeLock_);
  if (base::Error err = watchdog_.handOverWrite(ctx)) return {0, err};
  // On failure the signal stays with the watchdog: when it ends, the
  // connection is torn down, since a frame may have been cut short.
  if (base::Error err = writeFrameLocked(opcode, payload)) {
    return {0, frameWriteFailure(ctx, err)};
  }
  if (base::Error err = watchdog_.handOverWrite(base::Context::background())) {
    // Torn down meanwhile: a close frame had gone out all the same.
    if (opcode == kOpClose) return {payload.size(), {}};
    return {0, frameWriteFailure(ctx, err)};
  }
  return {payload.size(), {}};
}

base::Error RelayConn::writeFrameLocked(int opcode, std::span<const std::uint8_t> payload) {
  FrameHeader h;
  h.fin = true;
  h.opcode = opcode;
  h.masked = true;
  h.length = static_cast<std::int64_t>(payload.size());
  if (base::Error err = nextMaskKey(h.key)) {
    return base::wrapf("failed to generate masking key: %w", err);
  }
  std::uint8_t header[kMaxHeaderSize];
  const std::size_t headerLen = encodeFrameHeader(h, header);
  writer_.reset();
  base::Error err;
  if ((err = writer_.put({header, headerLen}))) {
    err = base::wrap(err, "failed to write frame header");
  } else if ((err = writer_.putMasked(payload, h.key))) {
    err = base::wrap(err, "failed to write frame payload");
  } else if ((err = writer_.flush())) {
    err = base::wrapf("failed to flush: %w", err);
  }
  // The frame may be cut short on the wire: marked before the lock passes
  // on, so that no writer behind takes the failed signal's place.
  if (err) watchdog_.writeFailed();
  return err;
}

base::Error RelayConn::nextMaskKey(MaskKey& key) {
  if (keyPos_ == keyPool_.size()) {
    if (base::Error err = random_(keyPool_)) return err;
    keyPos_ = 0;
  }
  std::memcpy(key.data(), keyPool_.data() + keyPos_, key.size());
  keyPos_ += key.size();
  return {};
}

base::Error RelayConn::frameWriteFailure(const base::Context& ctx, const base::Error& err) const {
  if (ctx.done()) return base::wrapf("failed to write frame: %w", ctx.err());
  if (isClosed()) return base::wrapf("failed to write frame: %w", base::kClosed);
  return base::wrapf("failed to write frame: %w", err);
}

base::IoResult RelayConn::writeMessage(std::span<const std::uint8_t> payload,
                                       const base::Context& ctx) {
  if (base::Error err = msgLock_.lock(ctx)) return {0, err};
  detail::LockHold hold(msgLock_);
  return writeFrame(kOpBinary, payload, ctx);
}

}  // namespace ws
