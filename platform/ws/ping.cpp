// Pings: numbered 1, 2, 3, ... per connection, each waiting for the pong
// that carries its number. The ping never reads: pongs are matched by
// whichever frame read is under way.

#include <string>
#include <utility>

#include "platform/ws/relay_conn.h"

namespace ws {

base::Error RelayConn::ping(const base::Context& ctx, std::optional<std::uint64_t>* frameSent) {
  const std::int32_t number = pingCounter_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string payload = std::to_string(number);
  auto waiter = std::make_shared<PingWaiter>();
  {
    std::lock_guard<std::mutex> g(pingsMu_);
    pings_[payload] = waiter;
  }
  struct Remove {
    RelayConn* self;
    const std::string& payload;
    const std::shared_ptr<PingWaiter>& waiter;
    ~Remove() {
      std::lock_guard<std::mutex> g(self->pingsMu_);
      auto it = self->pings_.find(payload);
      if (it != self->pings_.end() && it->second == waiter) self->pings_.erase(it);
    }
  } remove{this, payload, waiter};

  if (base::Error err = writeControlFrame(
          ctx, kOpPing, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()})) {
    return pingFailure(err);
  }
  if (frameSent != nullptr) {
    // Everything sent so far, this frame included: the count only grows.
    if (std::optional<net::LinkState> link = linkState()) *frameSent = link->sent;
  }

  enum { kPonged, kClosed, kSignalEnded } outcome;
  {
    std::unique_lock<std::mutex> lk(guard_.mu);
    base::waitFor(lk, pongCv_, ctx, [&] { return waiter->ponged || guard_.closed; });
    outcome = waiter->ponged ? kPonged : guard_.closed ? kClosed : kSignalEnded;
  }
  switch (outcome) {
    case kPonged:
      return {};
    case kClosed:
      return pingFailure(base::kClosed);
    case kSignalEnded:
      break;
  }
  return pingFailure(base::wrapf("failed to wait for pong: %w", ctx.err()));
}

base::Error RelayConn::pingFailure(const base::Error& err) {
  return base::wrapf("failed to ping: %w", err);
}

void RelayConn::notePingWrite(const base::Context& signal, base::Error failed) {
  PingWrite previous;  // released after guard.mu, like any signal
  std::lock_guard<std::mutex> g(guard_.mu);
  previous = std::exchange(pingWrite_, PingWrite{signal, std::move(failed)});
}

base::Error RelayConn::teardownReason(const base::Context& ended) const {
  {
    std::lock_guard<std::mutex> g(guard_.mu);
    if (ended.state() != pingWrite_.signal.state()) return {};
    if (pingWrite_.failed) return pingWrite_.failed;
  }
  // Still on the transport when its bound passed. A signal cancelled with
  // the frame under way is the keep-alive being stopped: no reason.
  if (!base::is(ended.err(), base::kDeadlineExceeded)) return {};
  return pingFailure(controlFrameFailure(kOpPing, frameWriteFailure(ended, {})));
}

void RelayConn::matchPong(std::span<const std::uint8_t> payload) {
  std::shared_ptr<PingWaiter> waiter;
  {
    std::lock_guard<std::mutex> g(pingsMu_);
    auto it = pings_.find(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (it == pings_.end()) return;
    waiter = it->second;
  }
  {
    std::lock_guard<std::mutex> g(guard_.mu);
    if (waiter->ponged) return;
    waiter->ponged = true;
  }
  pongCv_.notify_all();
}

}  // namespace ws
