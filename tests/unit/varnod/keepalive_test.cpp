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
#include "tests/support/ws_frames.h"

namespace varnod {
namespace {

using namespace testsupport::wsframes;
using namespace std::chrono_literals;

// Keeps a read of the stream view running, as the session does; pongs are
// matched only while it runs.
class Reader {
 public:
  explicit Reader(std::shared_ptr<ws::RelayConn> conn)
      : view_(base::Context::background(), std::move(conn)),
        done_(std::async(std::launch::async, [this] {
          std::uint8_t buf[64];
          while (!view_.read(buf).err) {
          }
        })) {}
  ~Reader() {
    (void)view_.close();
    done_.wait();
  }

 private:
  ws::StreamView view_;
  std::future<void> done_;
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

// A relay that never answers gets exactly one ping; the task ends by itself
// after the ping bound and the connection stays open.
TEST(KeepAlive, EndsSilentlyAtTheFirstFailedPing) {
  // The ping must be on the wire before its bound passes: the bound grows
  // while a loaded machine did not get it there.
  const bool pinged = testsupport::withGrowingBound(100ms, 6400ms, [](auto bound) {
    RelayPair p = makeRelayPair();
    Reader reader(p.conn);
    base::Derived stop = base::withCancel(base::Context::background());
    startKeepAlive(stop.ctx, p.conn, 10ms, bound).get();  // without the stop signal
    if (p.conn->isClosed()) return false;                 // cut short mid-frame

    auto closing = std::async(std::launch::async, [&] { return p.conn->close(1000, ""); });
    auto f = readFrame(*p.peer);
    const bool sent = f.ok() && f.value().opcode == ws::kOpPing;
    if (sent) {
      EXPECT_EQ(f.value().payload, "1");
      f = readFrame(*p.peer);
    }
    EXPECT_TRUE(f.ok() && f.value().opcode == ws::kOpClose) << "no second ping";
    EXPECT_FALSE(p.peer->writeAll(frame(ws::kOpClose, closePayload(1000))));
    EXPECT_FALSE(closing.get());
    return sent;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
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
// the connection down.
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
}

// Without explicit bounds the task takes the connection's own. The ping
// must be on the wire before its bound passes: the bound grows while a loaded
// machine did not get it there.
TEST(KeepAlive, UsesTheConnectionsTiming) {
  const bool pinged = testsupport::withGrowingBound(20ms, 6400ms, [](auto bound) {
    ws::Timing t = testTiming();
    t.pingPeriod = 10ms;
    t.pingBound = bound;
    RelayPair p = makeRelayPair(t);
    base::Derived stop = base::withCancel(base::Context::background());
    keepAlive(stop.ctx, p.conn);           // no reader, no pong: ends after the bound
    if (p.conn->isClosed()) return false;  // cut short mid-frame
    EXPECT_FALSE(p.conn->writeFrame(ws::kOpBinary, testsupport::bytesOf("after"), {}).err);
    auto f = readFrame(*p.peer);
    if (!f.ok()) {
      ADD_FAILURE() << f.error().message();
      return true;
    }
    if (f.value().payload == "after") return false;
    EXPECT_EQ(f.value().opcode, ws::kOpPing);
    EXPECT_EQ(f.value().payload, "1");
    return true;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
}

}  // namespace
}  // namespace varnod
