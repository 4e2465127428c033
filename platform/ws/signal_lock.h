#pragma once

// The locks of a relay connection, taken "with a signal": a taking waits
// until the lock is free, the caller's signal ends or the connection is
// closed, whichever comes first. All of a connection's locks and waits share
// one mutex and the closed state, so the teardown ends every wait at once.

#include <condition_variable>
#include <mutex>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace ws::detail {

// What a connection's locks and waits share.
struct ConnGuard {
  std::mutex mu;
  bool closed = false;  // guarded by mu; set once, by the teardown
};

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

 private:
  ConnGuard& guard_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by guard_.mu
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
