// The connection watchdog and the locks taken with a signal.

#include "platform/ws/watchdog.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ws/relay_conn.h"
#include "platform/ws/signal_lock.h"
#include "tests/support/faulty_conn.h"
#include "tests/support/growing_bound.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;
using testsupport::FaultyConn;
using testsupport::StuckConn;
using namespace std::chrono_literals;

TEST(SignalLock, TakenFreedAndWaitedFor) {
  detail::ConnGuard guard;
  detail::SignalLock lock(guard);
  ASSERT_FALSE(lock.lock(base::Context::background()));

  // A second taker waits until the holder lets go.
  auto second =
      std::async(std::launch::async, [&] { return lock.lock(base::Context::background()); });
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  lock.unlock();
  EXPECT_FALSE(second.get());

  // ... or until its signal ends.
  base::Derived timeout = base::withTimeout(base::Context::background(), 20ms);
  base::Error err = lock.lock(timeout.ctx);
  EXPECT_EQ(err.message(), "failed to acquire lock: context deadline exceeded");
  EXPECT_TRUE(base::is(err, base::kDeadlineExceeded));

  // An ended signal fails at once, even when the lock is free.
  lock.unlock();
  base::Derived cancelled = base::withCancel(base::Context::background());
  cancelled.cancel.cancel();
  EXPECT_EQ(lock.lock(cancelled.ctx).message(), "failed to acquire lock: context canceled");
}

TEST(SignalLock, ClosedEndsTheWait) {
  detail::ConnGuard guard;
  detail::SignalLock lock(guard);
  ASSERT_FALSE(lock.lock(base::Context::background()));
  auto waiter =
      std::async(std::launch::async, [&] { return lock.lock(base::Context::background()); });
  {
    std::lock_guard<std::mutex> g(guard.mu);
    guard.closed = true;
    lock.wakeAll();
  }
  EXPECT_TRUE(waiter.get().sameAs(base::kClosed));
  EXPECT_TRUE(lock.lock(base::Context::background()).sameAs(base::kClosed));
  lock.unlock();
  lock.seize();  // free now, kept for good
}

// Returns once n callers wait for the lock. Waiting is a state inside the
// lock that nothing announces; the spin lasts as long as a thread takes to
// get there.
void awaitWaiting(const detail::SignalLock& lock, std::size_t n) {
  while (lock.waiting() < n) std::this_thread::yield();
}

class Order {
 public:
  void note(std::string who) {
    std::lock_guard<std::mutex> g(mu_);
    order_.push_back(std::move(who));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

std::future<base::Error> takeAndNote(detail::SignalLock& lock, const base::Context& ctx,
                                     Order& order, std::string who) {
  return std::async(std::launch::async, [&lock, ctx, &order, who] {
    base::Error err = lock.lock(ctx);
    if (!err) {
      order.note(who);
      lock.unlock();
    }
    return err;
  });
}

// A holder that lets go and at once asks again, as a thread writing frame
// after frame does, comes after those already waiting: a stream of data
// frames cannot keep a pong or a ping off the wire past its bound.
TEST(SignalLock, WaitersTakeItInTheOrderTheyCame) {
  detail::ConnGuard guard;
  detail::SignalLock lock(guard);
  Order order;
  ASSERT_FALSE(lock.lock(base::Context::background()));
  auto first = takeAndNote(lock, base::Context::background(), order, "first");
  awaitWaiting(lock, 1);
  auto second = takeAndNote(lock, base::Context::background(), order, "second");
  awaitWaiting(lock, 2);

  lock.unlock();
  ASSERT_FALSE(lock.lock(base::Context::background()));
  order.note("holder again");
  lock.unlock();

  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(order.get(), (std::vector<std::string>{"first", "second", "holder again"}));
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(SignalLock, WaiterWhoseSignalEndsLeavesTheLine) {
  detail::ConnGuard guard;
  detail::SignalLock lock(guard);
  Order order;
  ASSERT_FALSE(lock.lock(base::Context::background()));
  base::Derived stop = base::withCancel(base::Context::background());
  auto leaving = takeAndNote(lock, stop.ctx, order, "leaving");
  awaitWaiting(lock, 1);
  auto staying = takeAndNote(lock, base::Context::background(), order, "staying");
  awaitWaiting(lock, 2);

  stop.cancel.cancel();
  base::Error err = leaving.get();
  EXPECT_EQ(err.message(), "failed to acquire lock: context canceled");
  EXPECT_EQ(lock.waiting(), 1u);

  lock.unlock();
  EXPECT_FALSE(staying.get());
  EXPECT_EQ(order.get(), std::vector<std::string>{"staying"});
  ASSERT_FALSE(lock.lock(base::Context::background())) << "free again";
  lock.unlock();
}

// A frame write stuck on a transport that takes nothing ends with its signal:
// the watchdog tears the connection down, without a close frame.
TEST(Watchdog, TearsDownAStuckWrite) {
  // The write must take its lock before the signal ends: the bound grows
  // while a loaded machine did not.
  const bool begun = testsupport::withGrowingBound(30ms, 6400ms, [](auto bound) {
    auto stuck = std::make_unique<StuckConn>();
    ConnOptions opts;
    opts.random = countingRandom();
    auto conn = RelayConn::make(std::move(stuck), "", opts);
    base::Derived ctx = base::withTimeout(base::Context::background(), bound);
    base::IoResult r = conn->writeFrame(kOpBinary, bytesOf("payload"), ctx.ctx);
    if (r.err.message() == "failed to acquire lock: context deadline exceeded") return false;
    EXPECT_EQ(r.err.message(), "failed to write frame: context deadline exceeded");
    EXPECT_TRUE(conn->isClosed());
    EXPECT_TRUE(conn->writeFrame(kOpBinary, bytesOf("x"), {}).err.sameAs(base::kClosed));
    return true;
  });
  EXPECT_TRUE(begun) << "the write never took its lock within its signal";
}

TEST(Watchdog, TearsDownAStuckRead) {
  auto stuck = std::make_unique<StuckConn>();
  ConnOptions opts;
  auto conn = RelayConn::make(std::move(stuck), "", opts);
  base::Derived ctx = base::withCancel(base::Context::background());
  auto read = std::async(std::launch::async, [&] { return conn->nextMessage(ctx.ctx); });
  ctx.cancel.cancel();
  base::Result<int> r = read.get();
  EXPECT_TRUE(r.error().message() == "failed to get reader: context canceled" ||
              r.error().message() ==
                  "failed to get reader: failed to acquire lock: context canceled")
      << r.error().message();
}

// Once a frame is over, the end of its signal changes nothing.
TEST(Watchdog, IgnoresTheSignalOfAFinishedFrame) {
  RelayPair p = makeRelayPair();
  {
    base::Derived ctx = base::withCancel(base::Context::background());
    ASSERT_FALSE(p.conn->writeFrame(kOpBinary, bytesOf("one"), ctx.ctx).err);
    ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "two")));
    ASSERT_TRUE(p.conn->nextMessage(ctx.ctx).ok());
  }  // cancelled here
  ASSERT_TRUE(readFrame(*p.peer).ok());
  // A round trip later the connection is still open.
  auto closing = std::async(std::launch::async, [&] { return p.conn->close(1000, ""); });
  auto f = readFrame(*p.peer);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().opcode, kOpClose);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  EXPECT_FALSE(closing.get());
}

// Destroying an open connection tears it down and stops the watchdog.
TEST(Watchdog, DestroyingAnOpenConnection) {
  RelayPair p = makeRelayPair();
  p.conn.reset();
  auto rest = p.peer->readToEOF();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "");
}

}  // namespace
}  // namespace ws
