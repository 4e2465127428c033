#include "platform/ws/signal_lock.h"

namespace ws::detail {

base::Error SignalLock::lock(const base::Context& ctx) {
  enum { kTaken, kClosed, kSignalEnded } outcome;
  bool passedOn = false;
  {
    std::unique_lock<std::mutex> lk(guard_.mu);
    // An ended signal is preferred to a free lock: a frame started under a
    // signal that has already ended would only get the connection torn down.
    if (guard_.closed) {
      outcome = kClosed;
    } else if (ctx.done()) {
      outcome = kSignalEnded;
    } else if (!held_) {
      // Free means nobody waits: a hand-over keeps the lock held.
      held_ = true;
      outcome = kTaken;
    } else {
      Waiter self;
      const auto place = queue_.insert(queue_.end(), &self);
      base::waitFor(lk, cv_, ctx, [&] { return self.granted || guard_.closed; });
      if (!self.granted) queue_.erase(place);
      if (guard_.closed) {
        outcome = kClosed;
      } else if (self.granted && !ctx.done()) {
        outcome = kTaken;
      } else {
        outcome = kSignalEnded;
      }
      if (self.granted && outcome != kTaken) {
        // Handed over as the signal ended or the connection closed: on to
        // the next waiter, or to the teardown.
        releaseLocked();
        passedOn = true;
      }
    }
  }
  if (passedOn) cv_.notify_all();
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
    releaseLocked();
  }
  cv_.notify_all();
}

void SignalLock::releaseLocked() {
  if (guard_.closed || queue_.empty()) {
    held_ = false;
    return;
  }
  queue_.front()->granted = true;
  queue_.pop_front();
}

std::size_t SignalLock::waiting() const {
  std::lock_guard<std::mutex> g(guard_.mu);
  return queue_.size();
}

void SignalLock::seize() {
  std::unique_lock<std::mutex> lk(guard_.mu);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

}  // namespace ws::detail
