#pragma once

// The locks of a relay connection, taken "with a signal": a taking waits
// until the lock is free, the caller's signal ends or the connection is
// closed, whichever comes first. All of a connection's locks and waits share
// one mutex and the closed state, so the teardown ends every wait at once.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ws::detail {

// What a connection's locks and waits share.
struct ConnGuard {
  std::mutex mu;
  bool closed = false;  // guarded by mu; set once, by the teardown
};

// Callers get the lock in the order they began to wait: the holder that lets
// go hands it to the longest waiter. A thread that writes frame after frame
// would otherwise take the lock back before a woken waiter runs, and keep a
// control frame (a pong, a ping) off the wire past its bound.
class SignalLock {
 public:
  explicit SignalLock(ConnGuard& guard) : guard_(guard) {}
  SignalLock(const SignalLock&) = delete;
  SignalLock& operator=(const SignalLock&) = delete;

  // No error once the lock is held. Fails with base::kClosed when the
  // connection is closed, or with "failed to acquire lock: %w" around the
  // signal's reason when the signal ended first; nothing else.
  base::Error lock(const base::Context& ctx);
  void unlock();

  // For the teardown, with the closed state set (so nobody else can take
  // the lock): waits until the holder lets go, then keeps the lock for good.
  void seize();

  // Wakes every waiter. Called with guard.mu held, once closed is set.
  void wakeAll() { cv_.notify_all(); }

  // How many callers wait for the lock now.
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool granted = false;  // guarded by guard_.mu: the lock is this waiter's
  };

  // Lets go of the lock, or hands it to the first waiter while the
  // connection is open. Under guard_.mu; the caller notifies cv_.
  void releaseLocked();

  ConnGuard& guard_;
  std::condition_variable cv_;
  bool held_ = false;         // guarded by guard_.mu; stays set across a hand-over
  std::list<Waiter*> queue_;  // guarded by guard_.mu; the waiters, first come first
};

// Holds a SignalLock that has been taken, until it goes out of scope or is
// let go early (a received close frame lets go of the read lock before the
// teardown, which waits for it).
class LockHold {
 public:
  explicit LockHold(SignalLock& lock) : lock_(lock) {}
  ~LockHold() { release(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  void release() {
    if (held_) {
      held_ = false;
      lock_.unlock();
    }
  }

 private:
  SignalLock& lock_;
  bool held_ = true;
};

}  // namespace ws::detail
