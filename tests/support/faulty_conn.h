#pragma once

// A connection that fails its n-th read or n-th write (counting from 1) with
// a given error, passing every other call through to the connection it
// wraps. Drives operations through each of their failure points.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace testsupport {

class FaultyConn : public net::Conn {
 public:
  enum class Op { kRead, kWrite };

  FaultyConn(net::ConnPtr inner, Op op, int n, base::Error err);

  base::IoResult read(std::span<std::uint8_t> buf) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  base::Error close() override;

  // Runs hook in the failing call before it returns the error: a test lines
  // other callers up behind the operation that is failing. Set before use.
  void beforeFailing(std::function<void()> hook) { beforeFailing_ = std::move(hook); }

  // Calls so far, the failed one included.
  int reads() const { return reads_.load(); }
  int writes() const { return writes_.load(); }
  bool fired() const { return fired_.load(); }

 private:
  net::ConnPtr inner_;
  const Op op_;
  const int n_;
  const base::Error err_;
  std::atomic<int> reads_{0};
  std::atomic<int> writes_{0};
  std::atomic<bool> fired_{false};
  std::function<void()> beforeFailing_;
};

// A transport that takes nothing and gives nothing: reads and writes block
// until close(), then fail with base::kClosed.
class StuckConn : public net::Conn {
 public:
  base::IoResult read(std::span<std::uint8_t> buf) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  base::Error close() override;

  // Waits until a read or write (per op) is blocked in this connection.
  void waitBlocked(FaultyConn::Op op);

 private:
  base::IoResult block(int& counter);

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int blockedReads_ = 0;
  int blockedWrites_ = 0;
};

}  // namespace testsupport
