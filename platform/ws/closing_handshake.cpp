// The closing handshake started by this side (RFC 6455 section 7): send a
// close frame, wait a bounded time for the relay's (answering its pings and
// discarding its data meanwhile), tear down, and wait for the watchdog.

#include "platform/ws/relay_conn.h"

namespace ws {

base::Error RelayConn::close(int status, std::string_view reason) {
  bool later;
  {
    std::lock_guard<std::mutex> g(closeMu_);
    later = closing_;
    closing_ = true;
  }
  if (later) {
    // Returns once the first handshake has closed the connection.
    (void)waitFinished();
    return base::wrapf("failed to close WebSocket: %w", base::kClosed);
  }

  base::Error handshake = writeCloseFrame(status, reason);
  if (!handshake) handshake = closeWait(status);
  base::Error torn = teardown();
  base::Error waited = waitFinished();

  base::Error first = handshake ? handshake : torn ? torn : waited;
  // A connection that was torn down already (by the relay's close frame, say)
  // is what the handshake set out to reach.
  if (!first || base::is(first, base::kClosed)) return {};
  return base::wrapf("failed to close WebSocket: %w", first);
}

base::Error RelayConn::closeWait(int sentStatus) {
  base::Derived wait = base::withTimeout(base::Context::background(), timing_.closeWait);
  if (base::Error err = readLock_.lock(wait.ctx)) return err;
  detail::LockHold hold(readLock_);
  // The rest of a frame that a read had begun, then frames until the relay's
  // close frame ends the reading; the watchdog ends it at the bound.
  base::Error err = discardPayload(wait.ctx);
  while (!err) {
    base::Result<FrameHeader> h = readDataFrameHeader(wait.ctx, hold);
    if (!h.ok()) {
      err = h.error();
      break;
    }
    finalFrame_ = h.value().fin;
    frameRemaining_ = h.value().length;
    err = discardPayload(wait.ctx);
  }
  hold.release();
  const auto* received = base::as<CloseError>(err);
  if (received != nullptr && received->status() == sentStatus) return {};
  return err;
}

base::Error RelayConn::waitFinished() {
  base::Derived bound = base::withTimeout(base::Context::background(), timing_.watchdogWait);
  if (watchdog_.waitEnded(bound.ctx)) return {};
  return base::wrapf("failed to wait for the connection watchdog to end: %w", bound.ctx.err());
}

}  // namespace ws
