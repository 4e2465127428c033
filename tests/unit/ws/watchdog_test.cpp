// The connection watchdog and the locks taken with a signal.

#include "platform/ws/watchdog.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/ws/relay_conn.h"
#include "platform/ws/signal_lock.h"
#include "tests/support/faulty_conn.h"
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

// A frame write stuck on a transport that takes nothing ends with its signal:
// the watchdog tears the connection down, without a close frame.
TEST(Watchdog, TearsDownAStuckWrite) {
  auto stuck = std::make_unique<StuckConn>();
  ConnOptions opts;
  opts.random = countingRandom();
  auto conn = RelayConn::make(std::move(stuck), "", opts);
  base::Derived ctx = base::withTimeout(base::Context::background(), 30ms);
  base::IoResult r = conn->writeFrame(kOpBinary, bytesOf("payload"), ctx.ctx);
  EXPECT_EQ(r.err.message(), "failed to write frame: context deadline exceeded");
  EXPECT_TRUE(conn->isClosed());
  EXPECT_TRUE(conn->writeFrame(kOpBinary, bytesOf("x"), {}).err.sameAs(base::kClosed));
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
