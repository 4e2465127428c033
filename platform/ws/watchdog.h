#pragma once

// The connection watchdog: a thread of each relay connection that holds the
// cancellation signal of the frame read and of the frame write under way and
// runs the teardown (no close frame) as soon as either ends, so that a read
// or write stuck on the transport ends with its signal. It ends when the
// connection is closed.
//
// A frame read or write hands it its signal before touching the transport
// and a never-ending one afterwards. A read that failed does so as well, as
// the connection may still be closed by a handshake; a write that failed
// does not, as its frame may be cut short on the wire. The watchdog judges
// the signals it holds under the connection's mutex, so a hand-over is taken
// the moment it is stored: once handOver returns, the watchdog watches the
// new signal and no longer the old one. Handing over costs no thread switch;
// the watchdog wakes only when a signal it holds ends, or at the close.

#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/ws/signal_lock.h"

namespace ws::detail {

class Watchdog {
 public:
  explicit Watchdog(ConnGuard& guard);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread; teardown is what it runs when a signal ends, given
  // that signal (the write's when both have ended).
  void start(std::function<void(const base::Context& ended)> teardown);

  // Hand over the signal of the frame read (write) that is starting, or
  // base::Context::background() once it is over. Fails with base::kClosed,
  // and hands nothing over, when the connection is closed. Called only by the
  // holder of the connection read lock (frame-write lock).
  base::Error handOverRead(const base::Context& ctx) { return handOver(read_, ctx); }
  base::Error handOverWrite(const base::Context& ctx) { return handOver(write_, ctx); }

  // For the holder of the frame-write lock whose frame failed on the
  // transport, before it lets go of the lock: the frame may be cut short on
  // the wire, so its signal stays with the watchdog for good, and every later
  // write hand-over fails with base::kClosed. The connection is torn down
  // when that signal ends.
  void writeFailed() { write_.failed = true; }

  // Wakes the thread. Called with guard.mu held, once closed is set.
  void wakeAll() { cv_.notify_all(); }

  // Waits until the thread has ended or ctx ends; true when it has ended.
  bool waitEnded(const base::Context& ctx);

  // Joins the thread (the connection must be closed) and drops the
  // registrations on the signals it watched.
  void stop();

 private:
  struct Slot {
    base::Context current;  // what the watchdog judges; guarded by guard_.mu
    // The signal with a registration that wakes the watchdog when it ends.
    // Kept across hand-backs, so that handing the same signal over again
    // (every frame of a stream view) registers nothing anew. Touched only by
    // the slot's owner (the lock holder), never under guard_.mu.
    base::Context watched;
    base::Registration reg;
    // Set once a frame failed under the signal held; owner-only like watched.
    bool failed = false;
  };

  base::Error handOver(Slot& slot, const base::Context& ctx);
  void run(const std::function<void(const base::Context&)>& teardown);

  ConnGuard& guard_;
  const base::Context never_ = base::Context::background();
  std::condition_variable cv_;     // the thread waits on it
  std::condition_variable endCv_;  // waitEnded waits on it
  Slot read_;
  Slot write_;
  bool ended_ = false;  // guarded by guard_.mu
  std::thread thread_;
};

}  // namespace ws::detail
