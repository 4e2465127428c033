#pragma once

// Cancellation signals. A Context ends when it is cancelled, when its deadline
// passes or when its parent ends; err() then tells why (kCanceled or
// kDeadlineExceeded, by identity). Every wait can be "until X, or this signal
// ends, or the connection closes" without polling: register with onDone() and
// wake your own condition variable.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Scope-bound registration of a callback on a Context. Destroying (or
// reset()) unregisters; if the callback is running on another thread at that
// moment, it waits for it to finish, so the callback never outlives what it
// captured.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A signal that never ends. Also what a default-constructed Context is.
  static Context background();
  Context();

  bool done() const noexcept;
  // No error until the signal ends; then kCanceled or kDeadlineExceeded.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when this signal ends: at once, on this thread, if it has
  // ended already; otherwise on the thread that ends it. fn must not block
  // for long and must not unregister itself.
  Registration onDone(std::function<void()> fn) const;

  // Blocks until the signal ends.
  void wait() const;

  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::ContextState> state_;
};

// Owns the ending of a derived signal. cancel() ends it with kCanceled (no
// effect once ended). Destroying it cancels too, which releases the deadline
// timer and the link to the parent: a derived signal is released by its scope.
class [[nodiscard]] CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  CancelHandle(CancelHandle&&) noexcept = default;
  CancelHandle& operator=(CancelHandle&& other) noexcept;
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  ~CancelHandle() { cancel(); }
  void cancel();

 private:
  std::shared_ptr<detail::ContextState> state_;
};

struct Derived {
  Context ctx;
  CancelHandle cancel;
};

// A cancellable child of parent.
Derived withCancel(const Context& parent);
// A child of parent that also ends at the deadline (or the parent's, if earlier).
Derived withDeadline(const Context& parent, Clock::time_point deadline);
Derived withTimeout(const Context& parent, Clock::duration timeout);

// Waits on cv under lock until pred() holds or ctx ends. Returns true when
// pred() held, false when the signal ended first. The caller's mutex must be
// the one behind lock; ctx's end notifies cv after taking that mutex, so no
// wake-up is lost.
template <class Pred>
bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Context& ctx,
             Pred pred) {
  for (;;) {
    if (pred()) return true;
    if (ctx.done()) return false;
    std::mutex* m = lock.mutex();
    lock.unlock();
    {
      // Registered and unregistered without holding the caller's mutex: the
      // callback takes it, and unregistering waits for a running callback.
      Registration reg = ctx.onDone([m, &cv] {
        { std::lock_guard<std::mutex> g(*m); }
        cv.notify_all();
      });
      lock.lock();
      while (!pred() && !ctx.done()) cv.wait(lock);
      lock.unlock();
    }
    lock.lock();
  }
}

}  // namespace base
