#pragma once

// A one-place signal: set once, seen by every waiter. Setting never blocks.

#include <condition_variable>
#include <mutex>

#include "platform/base/context.h"

namespace base {

class Event {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (set_) return;
      set_ = true;
    }
    cv_.notify_all();
  }

  bool isSet() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
  }

  // True once set; false when ctx ends first.
  bool wait(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    return waitFor(lk, cv_, ctx, [this] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace base
