// Pings: numbering, matching pongs (seen only while a frame read runs), and
// every way a ping fails.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/faulty_conn.h"
#include "tests/support/growing_bound.h"
#include "tests/support/socket_pair.h"
#include "tests/support/view_reader.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;
using namespace std::chrono_literals;

using Reader = testsupport::ViewReader;

std::future<base::Error> pingAsync(const std::shared_ptr<RelayConn>& conn, base::Context ctx) {
  return std::async(std::launch::async, [conn, ctx] { return conn->ping(ctx); });
}

std::string expectPing(FdConn& peer) {
  auto f = readFrame(peer);
  if (!f.ok()) {
    ADD_FAILURE() << f.error().message();
    return "";
  }
  EXPECT_EQ(f.value().opcode, kOpPing);
  return f.value().payload;
}

TEST(Ping, NumberedAndAnswered) {
  RelayPair p = makeRelayPair();
  Reader reader(p.conn);
  auto first = pingAsync(p.conn, base::Context::background());
  auto wire = p.peer->readExactly(7);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire.value(), std::string("\x89\x81\x01\x02\x03\x04") + static_cast<char>('1' ^ 1));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpPong, "1")));
  EXPECT_FALSE(first.get());
  for (const char* n : {"2", "3"}) {
    auto next = pingAsync(p.conn, base::Context::background());
    EXPECT_EQ(expectPing(*p.peer), n);
    ASSERT_FALSE(
        p.peer->writeAll(frame(kOpPong, n) + frame(kOpPong, n)));  // a second pong changes nothing
    EXPECT_FALSE(next.get());
  }
}

TEST(Ping, OnlyTheExactPayloadCounts) {
  RelayPair p = makeRelayPair();
  Reader reader(p.conn);
  base::Derived stop = base::withCancel(base::Context::background());
  auto ping = pingAsync(p.conn, stop.ctx);
  EXPECT_EQ(expectPing(*p.peer), "1");
  // The relay's own ping behind the near misses: its pong shows that the
  // reader has been through them.
  ASSERT_FALSE(p.peer->writeAll(frame(kOpPong, "01") + frame(kOpPong, "") + frame(kOpPong, "1 ") +
                                frame(kOpPing, "seen")));
  auto pong = readFrame(*p.peer);
  ASSERT_TRUE(pong.ok()) << pong.error().message();
  EXPECT_EQ(pong.value().opcode, kOpPong);
  EXPECT_EQ(pong.value().payload, "seen");
  stop.cancel.cancel();
  base::Error err = ping.get();
  EXPECT_EQ(err.message(), "failed to ping: failed to wait for pong: context canceled");
  EXPECT_TRUE(base::is(err, base::kCanceled));
  EXPECT_FALSE(p.conn->isClosed()) << "a ping without pong leaves the connection open";
  EXPECT_FALSE(p.conn->writeFrame(kOpBinary, bytesOf("still open"), {}).err);
}

TEST(Ping, StoppedWhileWaiting) {
  RelayPair p = makeRelayPair();
  base::Derived stop = base::withCancel(base::Context::background());
  auto ping = pingAsync(p.conn, stop.ctx);
  EXPECT_EQ(expectPing(*p.peer), "1");
  settleWrites(*p.conn, *p.peer);  // the ping waits for its pong now
  stop.cancel.cancel();
  base::Error err = ping.get();
  EXPECT_EQ(err.message(), "failed to ping: failed to wait for pong: context canceled");
  EXPECT_TRUE(base::is(err, base::kCanceled));
  EXPECT_FALSE(p.conn->isClosed());
}

// A pong that arrives while no read runs stays in the transport and counts
// once a read begins, while its ping still waits.
TEST(Ping, PongSeenWhenAReadBegins) {
  RelayPair p = makeRelayPair();
  auto ping = pingAsync(p.conn, base::Context::background());
  EXPECT_EQ(expectPing(*p.peer), "1");
  ASSERT_FALSE(p.peer->writeAll(frame(kOpPong, "1")));
  EXPECT_EQ(ping.wait_for(0s), std::future_status::timeout);
  Reader reader(p.conn);
  EXPECT_FALSE(ping.get());
}

TEST(Ping, ConnectionClosedWhileWaiting) {
  RelayPair p = makeRelayPair();
  Reader reader(p.conn);
  auto ping = pingAsync(p.conn, base::Context::background());
  EXPECT_EQ(expectPing(*p.peer), "1");
  settleWrites(*p.conn, *p.peer);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  base::Error err = ping.get();
  EXPECT_EQ(err.message(), "failed to ping: use of closed network connection");
  EXPECT_TRUE(base::is(err, base::kClosed));
  EXPECT_TRUE(reader.result().sameAs(base::kEOF));

  err = p.conn->ping(base::Context::background());
  EXPECT_EQ(
      err.message(),
      "failed to ping: failed to write control frame opPing: use of closed network connection");
}

// A data frame stuck on a transport that takes nothing holds the frame-write
// lock: the ping gives up after the control-frame bound, sends nothing and
// leaves the connection open.
TEST(Ping, FrameWriteLockHeldByAStuckWrite) {
  Timing t = testTiming();
  t.controlFrameBound = 100ms;
  RelayPair p = makeSmallBufferRelayPair(t);
  std::shared_ptr<RelayConn>& conn = p.conn;

  const std::string big(4 << 20, 'd');
  auto writer =
      std::async(std::launch::async, [&] { return conn->writeFrame(kOpBinary, bytesOf(big), {}); });
  // The data frame has begun: the writer holds the lock, and the relay stops
  // reading.
  ASSERT_TRUE(p.peer->readExactly(14).ok());

  base::Error err = conn->ping(base::Context::background());
  EXPECT_EQ(err.message(),
            "failed to ping: failed to write control frame opPing: failed to acquire lock: context "
            "deadline exceeded");
  base::Derived stopped = base::withCancel(base::Context::background());
  stopped.cancel.cancel();
  err = conn->ping(stopped.ctx);
  EXPECT_EQ(err.message(),
            "failed to ping: failed to write control frame opPing: failed to acquire lock: context "
            "canceled");
  EXPECT_FALSE(conn->isClosed());

  // Closing cannot send its frame either; the teardown ends the stuck write.
  err = conn->close(1000, "");
  EXPECT_EQ(err.message(),
            "failed to close WebSocket: failed to write control frame opClose: failed to acquire "
            "lock: context deadline exceeded");
  base::IoResult w = writer.get();
  EXPECT_TRUE(base::is(w.err, base::kClosed)) << w.err.message();
}

// A ping frame that holds the lock but cannot be written within its bound:
// the watchdog tears the connection down.
TEST(Ping, FrameNotWrittenWithinItsBound) {
  // The frame must take its lock within the bound: the bound grows while a
  // loaded machine did not.
  const bool begun = testsupport::withGrowingBound(50ms, 6400ms, [](auto bound) {
    Timing t = testTiming();
    t.controlFrameBound = bound;
    auto stuck = std::make_unique<testsupport::StuckConn>();
    ConnOptions opts;
    opts.random = countingRandom();
    opts.timing = t;
    auto conn = RelayConn::make(std::move(stuck), "", opts);
    base::Error err = conn->ping(base::Context::background());
    if (err.message() ==
        "failed to ping: failed to write control frame opPing: failed to acquire lock: context "
        "deadline exceeded") {
      return false;
    }
    EXPECT_EQ(err.message(),
              "failed to ping: failed to write control frame opPing: failed to write frame: "
              "context deadline exceeded");
    EXPECT_TRUE(conn->isClosed());
    return true;
  });
  EXPECT_TRUE(begun) << "the ping never took its lock within its bound";
}

}  // namespace
}  // namespace ws
