#pragma once

// A bounded queue of results: putting never waits (the queue is sized for
// every producer), taking waits until a result is there.

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace base {

template <class T>
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full; the result is then not kept.
  bool put(T value) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  T take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
};

}  // namespace base
