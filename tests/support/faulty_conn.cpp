/*
 * Test transports for net::Conn users. FaultyConn counts reads and writes separately and fails one
 * call, the n-th of the chosen kind, passing every other call to the wrapped connection. StuckConn
 * parks reads and writes on one condition variable until close() releases them with base::kClosed.
 */
#include "tests/support/faulty_conn.h"

#include <utility>

namespace testsupport {

FaultyConn::FaultyConn(net::ConnPtr inner, Op op, int n, base::Error err)
    : inner_(std::move(inner)), op_(op), n_(n), err_(std::move(err)) {}

base::IoResult FaultyConn::read(std::span<std::uint8_t> buf) {
  // Both counters advance whatever op is. With n 3 and kRead, the third read fails and the fourth
  // passes through again; an n of 0 or less never fires.
  if (++reads_ == n_ && op_ == Op::kRead) {
    fired_ = true;
    if (beforeFailing_) beforeFailing_();
    return {0, err_};
  }
  return inner_->read(buf);
}

base::IoResult FaultyConn::write(std::span<const std::uint8_t> buf) {
  if (++writes_ == n_ && op_ == Op::kWrite) {
    fired_ = true;
    if (beforeFailing_) beforeFailing_();
    return {0, err_};
  }
  return inner_->write(buf);
}

base::Error FaultyConn::close() { return inner_->close(); }

// Counts itself as blocked and notifies before waiting, so waitBlocked() wakes. Only closed_ ends
// the wait.
base::IoResult StuckConn::block(int& counter) {
  std::unique_lock<std::mutex> lk(mu_);
  ++counter;
  cv_.notify_all();
  cv_.wait(lk, [this] { return closed_; });
  --counter;
  return {0, base::kClosed};
}

base::IoResult StuckConn::read(std::span<std::uint8_t>) { return block(blockedReads_); }

base::IoResult StuckConn::write(std::span<const std::uint8_t>) { return block(blockedWrites_); }

base::Error StuckConn::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return base::kClosed;
  closed_ = true;
  cv_.notify_all();
  return {};
}

void StuckConn::waitBlocked(FaultyConn::Op op) {
  std::unique_lock<std::mutex> lk(mu_);
  // Also true once closed, so a waiter never hangs after close().
  cv_.wait(lk, [&] {
    return closed_ || (op == FaultyConn::Op::kRead ? blockedReads_ : blockedWrites_) > 0;
  });
}

}  // namespace testsupport
