// Control frames: answering the relay's pings, matching its pongs, echoing
// its close frame; the bounded control-frame write, the close-frame write,
// and protocol violations.

#include <cstdint>
#include <string>

#include "platform/ws/mask.h"
#include "platform/ws/relay_conn.h"

namespace ws {

namespace {
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

base::Error RelayConn::handleControlFrame(const FrameHeader& h, const base::Context& readCtx,
                                          detail::LockHold& hold) {
  if (h.length > static_cast<std::int64_t>(kMaxControlPayload)) {
    return protocolViolation(base::newError("received control frame payload with invalid length: " +
                                            std::to_string(h.length)));
  }
  if (!h.fin) return protocolViolation(base::newError("received fragmented control frame"));

  // One bound for reading the payload and writing the answer. If the payload
  // does not arrive in time, the signal is still with the watchdog when it
  // is released here, and the connection is torn down.
  base::Derived bounded = base::withTimeout(readCtx, timing_.controlFrameBound);
  const std::span<std::uint8_t> payload(controlBuf_.data(), static_cast<std::size_t>(h.length));
  if (base::Error err = readPayload(payload, bounded.ctx).err) return err;
  if (h.masked) maskCopy(payload.data(), payload.data(), payload.size(), h.key, 0);

  switch (h.opcode) {
    case kOpPing:
      return writeControlFrame(bounded.ctx, kOpPong, payload);
    case kOpPong:
      matchPong(payload);
      return {};
    default:
      break;
  }

  base::Result<ClosePayload> decoded = decodeClosePayload(payload);
  if (!decoded.ok()) {
    return protocolViolation(base::wrapf("received invalid close payload: %w", decoded.error()));
  }
  const ClosePayload& cp = decoded.value();
  base::Error received =
      base::wrapf("received close frame: %w", base::makeError<CloseError>(cp.status, cp.reason));
  // The echo repeats the payload byte for byte; an empty one (1005) is
  // answered with an empty one. If it cannot be written it is dropped.
  (void)writeCloseFrame(cp.status, cp.reason);
  hold.release();  // the teardown waits for the read lock
  (void)teardown();
  return received;
}

base::Error RelayConn::controlFrameFailure(int opcode, const base::Error& err) {
  return base::wrapf("failed to write control frame " + opcodeName(opcode) + ": %w", err);
}

base::Error RelayConn::writeControlFrame(const base::Context& ctx, int opcode,
                                         std::span<const std::uint8_t> payload) {
  base::Error err;
  {
    base::Derived bounded = base::withTimeout(ctx, timing_.controlFrameBound);
    if (opcode == kOpPing) notePingWrite(bounded.ctx, {});
    base::IoResult r = writeFrame(opcode, payload, bounded.ctx);
    if (r.err) {
      err = controlFrameFailure(opcode, r.err);
      if (opcode == kOpPing) notePingWrite(bounded.ctx, pingFailure(err));
    }
    // Released here, after the frame-write lock: if the frame failed after
    // its hand-over, the watchdog tears the connection down now.
  }
  return err;
}

base::Error RelayConn::writeCloseFrame(int status, std::string_view reason) {
  std::string payload;
  if (status != kStatusNoStatusRcvd) {
    base::Result<std::string> encoded = encodeClosePayload(status, reason);
    if (!encoded.ok()) return encoded.error();
    payload = std::move(encoded.value());
  }
  // Bounded by its own 5 seconds alone: no caller's signal plays a part.
  base::Error err = writeControlFrame(base::Context::background(), kOpClose, bytesOf(payload));
  // The frame may have gone out before the connection was closed.
  if (base::is(err, base::kClosed)) return {};
  return err;
}

base::Error RelayConn::protocolViolation(base::Error violation) {
  (void)writeCloseFrame(kStatusProtocolError, violation.message());
  return violation;
}

}  // namespace ws
