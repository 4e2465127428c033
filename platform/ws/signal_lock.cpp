#include "platform/ws/signal_lock.h"

namespace ws::detail {

base::Error SignalLock::lock(const base::Context& ctx) {
  enum { kTaken, kClosed, kSignalEnded } outcome;
  {
    std::unique_lock<std::mutex> lk(guard_.mu);
    // An ended signal is preferred to a free lock: a frame started under a
    // signal that has already ended would only get the connection torn down.
    if (!guard_.closed && !ctx.done()) {
      base::waitFor(lk, cv_, ctx, [this] { return !held_ || guard_.closed; });
    }
    if (guard_.closed) {
      outcome = kClosed;
    } else if (!held_ && !ctx.done()) {
      held_ = true;
      outcome = kTaken;
    } else {
      outcome = kSignalEnded;
    }
  }
  // Errors are made outside guard.mu, which is held only for short steps.
  switch (outcome) {
    case kTaken:
      return {};
    case kClosed:
      return base::kClosed;
    case kSignalEnded:
      break;
  }
  return base::wrapf("failed to acquire lock: %w", ctx.err());
}

void SignalLock::unlock() {
  {
    std::lock_guard<std::mutex> g(guard_.mu);
    held_ = false;
  }
  cv_.notify_all();
}

void SignalLock::seize() {
  std::unique_lock<std::mutex> lk(guard_.mu);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

}  // namespace ws::detail
