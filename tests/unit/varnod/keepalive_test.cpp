// The keep-alive task against a scripted relay, with short periods.

#include "varnod/keepalive.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ws/stream_view.h"
#include "tests/support/faulty_conn.h"
#include "tests/support/growing_bound.h"
#include "tests/support/socket_pair.h"
#include "tests/support/view_reader.h"
#include "tests/support/ws_frames.h"

namespace varnod {
namespace {

using namespace testsupport::wsframes;
using namespace std::chrono_literals;

// Keeps a read of the stream view running, as the session does; pongs are
// matched only while it runs. Made, it waits until the read waits for the
// relay: a ping taken before would not be judged, and another would follow.
class Reader : public testsupport::ViewReader {
 public:
  explicit Reader(std::shared_ptr<ws::RelayConn> conn) : ViewReader(std::move(conn)) {
    (void)waitListening();
  }
};

std::future<void> startKeepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn,
                                 base::Clock::duration period, base::Clock::duration bound) {
  return std::async(std::launch::async,
                    [stop, conn, period, bound] { keepAlive(stop, conn, period, bound); });
}

// Pings "1", "2", "3" one period apart, each answered; then the stop signal
// ends the task.
TEST(KeepAlive, PingsEveryPeriodUntilStopped) {
  RelayPair p = makeRelayPair();
  Reader reader(p.conn);
  base::Derived stop = base::withCancel(base::Context::background());
  const auto period = 30ms;
  const auto start = base::Clock::now();
  auto task = startKeepAlive(stop.ctx, p.conn, period, 5s);
  std::vector<base::Clock::duration> at;
  for (const char* n : {"1", "2", "3"}) {
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok()) << f.error().message();
    at.push_back(base::Clock::now() - start);
    EXPECT_EQ(f.value().opcode, ws::kOpPing);
    EXPECT_EQ(f.value().payload, n);
    ASSERT_FALSE(p.peer->writeAll(frame(ws::kOpPong, n)));
  }
  stop.cancel.cancel();
  task.get();
  // Ticks come on a fixed grid: the k-th no earlier than k periods in.
  for (std::size_t k = 0; k < at.size(); ++k) EXPECT_GE(at[k], period * (k + 1));
}

// A relay that never answers while the connection is read throughout gets
// one ping: at the end of its bound the task abandons the connection (torn
// down, no close frame) with the ping's failure, and ends.
TEST(KeepAlive, AbandonsARelayHeardNothingFromThroughAPing) {
  // The ping must be on the wire before its bound passes: the bound grows
  // while a loaded machine did not get it there.
  const bool pinged = testsupport::withGrowingBound(100ms, 6400ms, [](auto bound) {
    RelayPair p = makeRelayPair();
    Reader reader(p.conn);
    base::Derived stop = base::withCancel(base::Context::background());
    startKeepAlive(stop.ctx, p.conn, 10ms, bound).get();  // without the stop signal
    EXPECT_TRUE(p.conn->isClosed());
    const std::string why = p.conn->abandonedFor().message();
    if (why.find("failed to write frame") != std::string::npos) return false;  // cut short

    EXPECT_EQ(why, "failed to ping: failed to wait for pong: context deadline exceeded");
    auto f = readFrame(*p.peer);
    EXPECT_TRUE(f.ok() && f.value().opcode == ws::kOpPing && f.value().payload == "1");
    auto rest = p.peer->readToEOF();
    EXPECT_TRUE(rest.ok() && rest.value().empty()) << "more than one ping, or a close frame";
    return true;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
}

// A failed ping counts only when one read waited for the relay from before
// the ping until its bound had passed, with nothing arriving; otherwise the
// pings go on, and are judged again once the relay is listened to.
TEST(KeepAlive, AFailedPingCountsOnlyWhenTheRelayWasListenedToAndSilent) {
  const auto bound = 500ms;
  {
    SCOPED_TRACE("nothing reads: a pong could not have been seen");
    RelayPair p = makeRelayPair();
    base::Derived stop = base::withCancel(base::Context::background());
    auto task = startKeepAlive(stop.ctx, p.conn, 10ms, bound);
    for (const char* n : {"1", "2", "3"}) {
      auto f = readFrame(*p.peer);
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(f.value().payload, n);
    }
    // Once the connection is read, the next unanswered ping is judged.
    Reader reader(p.conn);
    task.get();
    EXPECT_TRUE(p.conn->isClosed());
    EXPECT_EQ(p.conn->abandonedFor().message(),
              "failed to ping: failed to wait for pong: context deadline exceeded");
  }
  {
    SCOPED_TRACE("the relay speaks during every ping, but never answers");
    RelayPair p = makeRelayPair();
    Reader reader(p.conn);
    base::Derived stop = base::withCancel(base::Context::background());
    auto task = startKeepAlive(stop.ctx, p.conn, 10ms, bound);
    for (const char* n : {"1", "2", "3"}) {
      auto f = readFrame(*p.peer);
      ASSERT_TRUE(f.ok()) << f.error().message();
      EXPECT_EQ(f.value().payload, n);
      ASSERT_FALSE(p.peer->writeAll(frame(ws::kOpBinary, "x")));
    }
    settleWrites(*p.conn, *p.peer);  // the ping waits for its pong now
    stop.cancel.cancel();
    task.get();
    EXPECT_FALSE(p.conn->isClosed());
    EXPECT_FALSE(p.conn->abandonedFor());
  }
}

// A data frame that the transport does not take holds the frame-write lock:
// the ping gets no turn on the wire, and a relay listened to and silent
// meanwhile is abandoned all the same.
TEST(KeepAlive, AbandonsASilentRelayThatTakesNoData) {
  RelayPair p = makeSmallBufferRelayPair();
  Reader reader(p.conn);
  const std::string big(1 << 20, 'd');
  auto writing = std::async(std::launch::async, [&] {
    return p.conn->writeFrame(ws::kOpBinary, testsupport::bytesOf(big),
                              base::Context::background());
  });
  // The frame is under way, and the peer reads no more of it.
  ASSERT_TRUE(p.peer->readExactly(2).ok());
  base::Derived stop = base::withCancel(base::Context::background());

  keepAlive(stop.ctx, p.conn, 10ms, 200ms);

  EXPECT_EQ(p.conn->abandonedFor().message(),
            "failed to ping: failed to write control frame opPing: failed to acquire lock: "
            "context deadline exceeded");
  EXPECT_TRUE(base::is(writing.get().err, base::kClosed));
}

// Stopping while a ping waits for its pong ends it at once.
TEST(KeepAlive, StopEndsAWaitingPing) {
  RelayPair p = makeRelayPair();
  base::Derived stop = base::withCancel(base::Context::background());
  auto task = startKeepAlive(stop.ctx, p.conn, 10ms, 1h);
  ASSERT_TRUE(readFrame(*p.peer).ok());
  settleWrites(*p.conn, *p.peer);  // the ping waits for its pong now
  stop.cancel.cancel();
  task.get();
  EXPECT_FALSE(p.conn->isClosed());
}

TEST(KeepAlive, StoppedBeforeTheFirstTick) {
  RelayPair p = makeRelayPair();
  base::Derived stop = base::withCancel(base::Context::background());
  auto task = startKeepAlive(stop.ctx, p.conn, 1h, 1h);
  stop.cancel.cancel();
  task.get();
  p.conn.reset();  // tears the connection down
  auto rest = p.peer->readToEOF();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "") << "no ping was sent";
}

// A ping frame whose writing fails: the task ends, and the watchdog tears
// the connection down, giving the relay up with the ping's failure.
TEST(KeepAlive, FailedPingWriteTearsDown) {
  testsupport::SocketPair sp = testsupport::makeSocketPair();
  sp.b->setReadTimeout(20s);
  auto faulty = std::make_unique<testsupport::FaultyConn>(
      std::move(sp.a), testsupport::FaultyConn::Op::kWrite, 1, base::newError("injected"));
  ws::ConnOptions opts;
  opts.timing = testTiming();
  auto conn = ws::RelayConn::make(std::move(faulty), "", opts);
  base::Derived stop = base::withCancel(base::Context::background());
  keepAlive(stop.ctx, conn, 5ms, 1h);
  auto rest = sp.b->readToEOF();
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(conn->isClosed());
  const std::string why = conn->abandonedFor().message();
  EXPECT_EQ(why.rfind("failed to ping: failed to write control frame opPing: failed to write "
                      "frame: ",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("injected"), std::string::npos) << why;
}

// Without explicit bounds the task takes the connection's own: a relay that
// is read and never answers is abandoned after the first ping's bound. The
// ping must be on the wire before its bound passes: the bound grows while a
// loaded machine did not get it there.
TEST(KeepAlive, UsesTheConnectionsTiming) {
  const bool pinged = testsupport::withGrowingBound(20ms, 6400ms, [](auto bound) {
    ws::Timing t = testTiming();
    t.pingPeriod = 10ms;
    t.pingBound = bound;
    RelayPair p = makeRelayPair(t);
    Reader reader(p.conn);
    base::Derived stop = base::withCancel(base::Context::background());
    keepAlive(stop.ctx, p.conn);  // no pong: ends after the bound
    const std::string why = p.conn->abandonedFor().message();
    if (why.find("failed to write frame") != std::string::npos) return false;  // cut short
    EXPECT_EQ(why, "failed to ping: failed to wait for pong: context deadline exceeded");
    auto f = readFrame(*p.peer);
    EXPECT_TRUE(f.ok() && f.value().opcode == ws::kOpPing && f.value().payload == "1");
    return true;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
}

}  // namespace
}  // namespace varnod
