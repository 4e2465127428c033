// The keep-alive task against a scripted relay, with short periods.

#include "varnod/keepalive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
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

using Reader = testsupport::ViewReader;

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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

// A relay process that hangs (its kernel still takes the pings) is left after
// two unanswered pings: the connection is abandoned (torn down, no close
// frame) with the rule's reason around the last ping's failure. Nothing
// reads the connection: what the reader does plays no part.
TEST(KeepAlive, AbandonsAHungRelayAfterTwoPings) {
  // The pings must be on the wire before their bounds pass: the bound grows
  // while a loaded machine did not get them there.
  const bool pinged = testsupport::withGrowingBound(100ms, 6400ms, [](auto bound) {
    RelayPair p = makeTcpRelayPair();
    base::Derived stop = base::withCancel(base::Context::background());
    startKeepAlive(stop.ctx, p.conn, 50ms, bound).get();  // without the stop signal
    EXPECT_TRUE(p.conn->isClosed());
    const std::string why = p.conn->abandonedFor().message();
    if (why.find("failed to write frame") != std::string::npos) return false;  // cut short
    if (startsWith(why, "nothing received or acknowledged")) return false;     // not on the wire

    EXPECT_TRUE(startsWith(why, "pings delivered, nothing received for ")) << why;
    EXPECT_TRUE(endsWith(why,
                         "s: failed to ping: failed to wait for pong: context deadline "
                         "exceeded"))
        << why;
    for (const char* n : {"1", "2"}) {
      auto f = readFrame(*p.peer);
      EXPECT_TRUE(f.ok() && f.value().opcode == ws::kOpPing && f.value().payload == n);
    }
    auto rest = p.peer->readToEOF();
    EXPECT_TRUE(rest.ok() && rest.value().empty())
        << "a third ping, or a close frame: "
        << (rest.ok() ? rest.value() : rest.error().message());
    return true;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
}

// A relay that is heard from is kept, answered pings or not: one that talks
// but never answers ours, and one whose pongs nobody reads (the reader held
// up by an adbd that takes no data) alike.
TEST(KeepAlive, KeepsARelayThatIsHeardFrom) {
  struct Case {
    const char* name;
    bool reading;        // a read of the connection runs
    std::string answer;  // what the relay sends on each ping; "" for a pong
  };
  const Case cases[] = {
      {"its own pings", true, frame(ws::kOpPing, "p")},
      {"stray pongs", true, frame(ws::kOpPong, "07")},
      {"data", true, frame(ws::kOpBinary, "x")},
      {"pongs that nobody reads", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPair p = makeTcpRelayPair();
    std::optional<Reader> reader;
    if (c.reading) reader.emplace(p.conn);
    base::Derived stop = base::withCancel(base::Context::background());
    auto task = startKeepAlive(stop.ctx, p.conn, 10ms, 500ms);
    for (const char* n : {"1", "2", "3"}) {
      auto f = readFrame(*p.peer);
      // The reader answers the relay's own pings.
      while (f.ok() && f.value().opcode == ws::kOpPong) f = readFrame(*p.peer);
      ASSERT_TRUE(f.ok()) << f.error().message();
      ASSERT_EQ(f.value().payload, n);
      ASSERT_FALSE(p.peer->writeAll(c.answer.empty() ? frame(ws::kOpPong, n) : c.answer));
    }
    // The last ping's frame is written to its end (a stop signal that ended
    // under it would have the watchdog tear the connection down).
    ASSERT_FALSE(
        p.conn
            ->writeFrame(ws::kOpBinary, testsupport::bytesOf("settle"), base::Context::background())
            .err);
    auto f = readFrame(*p.peer);
    while (f.ok() && f.value().opcode != ws::kOpBinary) f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok()) << f.error().message();
    stop.cancel.cancel();
    task.get();
    EXPECT_FALSE(p.conn->isClosed());
    EXPECT_FALSE(p.conn->abandonedFor()) << p.conn->abandonedFor().message();
  }
}

// A transport that shows nothing of its link gives nothing to judge by: the
// pings go on.
TEST(KeepAlive, NeverAbandonsWithoutALinkToJudge) {
  RelayPair p = makeRelayPair();
  base::Derived stop = base::withCancel(base::Context::background());
  auto task = startKeepAlive(stop.ctx, p.conn, 10ms, 100ms);
  for (const char* n : {"1", "2", "3", "4"}) {
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f.value().payload, n);
  }
  stop.cancel.cancel();
  task.get();
  EXPECT_FALSE(p.conn->abandonedFor()) << p.conn->abandonedFor().message();
}

// A data frame that the transport takes nothing of holds the frame-write
// lock: the pings get no turn on the wire, nothing moves either way, and
// the relay is left; one that takes it slowly is kept however long it lasts.
TEST(KeepAlive, JudgesALinkThatTakesDataSlowlyOrNotAtAll) {
  struct Case {
    const char* name;
    std::size_t readEvery10ms;  // bytes the relay reads every 10 ms; 0: none
  };
  const Case cases[] = {{"takes nothing", 0}, {"takes it slowly", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ws::Timing t = testTiming();
    t.controlFrameBound = 100ms;
    RelayPair p = makeTcpRelayPair(t, true);
    const std::string big(1 << 20, 'd');
    auto writing = std::async(std::launch::async, [&] {
      return p.conn->writeFrame(ws::kOpBinary, testsupport::bytesOf(big),
                                base::Context::background());
    });
    // The frame is under way.
    ASSERT_TRUE(p.peer->readExactly(2).ok());
    std::atomic<bool> reading{c.readEvery10ms > 0};
    std::thread slowRelay([&] {
      std::size_t got = 2;
      while (reading && got < big.size() + 14) {
        auto r = p.peer->readExactly(std::min(c.readEvery10ms, big.size() + 14 - got));
        if (!r.ok()) return;
        got += r.value().size();
        std::this_thread::sleep_for(10ms);  // the relay's pace
      }
    });
    base::Derived stop = base::withCancel(base::Context::background());
    auto task = startKeepAlive(stop.ctx, p.conn, 10ms, 300ms);

    if (c.readEvery10ms == 0) {
      task.get();
      EXPECT_EQ(p.conn->abandonedFor().message(),
                "nothing received or acknowledged for 0s: failed to ping: failed to write control "
                "frame opPing: failed to acquire lock: context deadline exceeded");
      EXPECT_TRUE(base::is(writing.get().err, base::kClosed));
    } else {
      // The whole frame goes through, many bounds later.
      EXPECT_FALSE(writing.get().err);
      stop.cancel.cancel();
      task.get();
      EXPECT_FALSE(p.conn->abandonedFor()) << p.conn->abandonedFor().message();
    }
    reading = false;
    (void)p.peer->close();
    slowRelay.join();
  }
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

// Without explicit bounds the task takes the connection's own: a hung relay
// is left after two pings, and the reason names their period and bound.
TEST(KeepAlive, UsesTheConnectionsTiming) {
  const bool pinged = testsupport::withGrowingBound(100ms, 6400ms, [](auto bound) {
    ws::Timing t = testTiming();
    t.pingPeriod = 50ms;
    t.pingBound = bound;
    RelayPair p = makeTcpRelayPair(t);
    base::Derived stop = base::withCancel(base::Context::background());
    keepAlive(stop.ctx, p.conn);  // no pong: ends after the second bound
    const std::string why = p.conn->abandonedFor().message();
    if (!startsWith(why, "pings delivered")) return false;  // not on the wire in time
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.pingPeriod + bound);
    EXPECT_EQ(why, "pings delivered, nothing received for " + std::to_string(seconds.count()) +
                       "s: failed to ping: failed to wait for pong: context deadline exceeded");
    return true;
  });
  EXPECT_TRUE(pinged) << "no ping got out within its bound";
}

}  // namespace
}  // namespace varnod
