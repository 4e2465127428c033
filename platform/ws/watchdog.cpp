#include "platform/ws/watchdog.h"

#include <utility>

namespace ws::detail {

Watchdog::Watchdog(ConnGuard& guard) : guard_(guard) {}

Watchdog::~Watchdog() { stop(); }

void Watchdog::start(std::function<void(const base::Context&)> teardown) {
  thread_ = std::thread([this, teardown = std::move(teardown)] { run(teardown); });
}

base::Error Watchdog::handOver(Slot& slot, const base::Context& ctx) {
  // Before the registration below, which would drop the failed signal's.
  if (slot.failed) return base::kClosed;
  const bool never = ctx.state() == never_.state();
  if (!never && ctx.state() != slot.watched.state()) {
    // Registered outside guard.mu: the callback takes it, and dropping the
    // old registration waits for a callback that is running.
    slot.reg = ctx.onDone([this] {
      std::lock_guard<std::mutex> g(guard_.mu);
      // A signal that ends after it was handed back (a control frame's
      // bound, released once the frame is out) is no reason to wake.
      if (read_.current.done() || write_.current.done()) cv_.notify_all();
    });
    slot.watched = ctx;
  }
  base::Context previous;  // released after guard.mu, like any signal
  {
    std::lock_guard<std::mutex> g(guard_.mu);
    if (guard_.closed) return base::kClosed;
    previous = std::exchange(slot.current, ctx);
    // The callback may have run before the signal was stored.
    if (!never && ctx.done()) cv_.notify_all();
  }
  return {};
}

void Watchdog::run(const std::function<void(const base::Context&)>& teardown) {
  std::unique_lock<std::mutex> lk(guard_.mu);
  cv_.wait(lk, [this] { return guard_.closed || read_.current.done() || write_.current.done(); });
  const bool signalEnded = !guard_.closed;
  base::Context ended;  // released after guard.mu, like any signal
  if (signalEnded) ended = write_.current.done() ? write_.current : read_.current;
  lk.unlock();
  if (signalEnded) teardown(ended);
  lk.lock();
  ended_ = true;
  lk.unlock();
  endCv_.notify_all();
}

bool Watchdog::waitEnded(const base::Context& ctx) {
  std::unique_lock<std::mutex> lk(guard_.mu);
  return base::waitFor(lk, endCv_, ctx, [this] { return ended_; });
}

void Watchdog::stop() {
  if (thread_.joinable()) thread_.join();
  read_.reg.reset();
  write_.reg.reset();
}

}  // namespace ws::detail
