// What the relay connection shows of its link, and giving a relay up: by
// abandon(), or by a ping frame that the transport does not take.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/faulty_conn.h"
#include "tests/support/socket_pair.h"
#include "tests/support/view_reader.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using namespace std::chrono_literals;
using testsupport::bytesOf;
using testsupport::FaultyConn;
using testsupport::StuckConn;

using Reader = testsupport::ViewReader;

// What the relay connection tells of its link: a socket's facts, or none.
TEST(LinkState, OnlyOverASocketAndUntilTheTeardown) {
  RelayPair unix = makeRelayPair();
  EXPECT_FALSE(unix.conn->linkState()) << "no TCP socket beneath";

  RelayPair tcp = makeTcpRelayPair();
  EXPECT_TRUE(tcp.conn->linkState());
  tcp.conn->abandon(base::newError("gone"));
  EXPECT_FALSE(tcp.conn->linkState());
}

// A ping tells where its frame ended in the link's count of bytes sent: the
// first hop has it once that many are acknowledged.
TEST(LinkState, APingTellsWhereItsFrameEnded) {
  RelayPair p = makeTcpRelayPair();
  Reader reader(p.conn);  // sees the pong
  const std::optional<net::LinkState> before = p.conn->linkState();
  ASSERT_TRUE(before);
  std::optional<std::uint64_t> frameSent;
  auto pinging = std::async(std::launch::async,
                            [&] { return p.conn->ping(base::Context::background(), &frameSent); });
  auto f = readFrame(*p.peer);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(p.peer->writeAll(frame(kOpPong, f.value().payload)));
  EXPECT_FALSE(pinging.get());
  ASSERT_TRUE(frameSent);
  EXPECT_EQ(*frameSent, before->sent + f.value().wire.size());
}

// Whoever must stop with the connection is told of its teardown, whatever
// tore it down.
TEST(ClosedSignal, EndsWithTheTeardown) {
  RelayPair abandoned = makeRelayPair();
  EXPECT_FALSE(abandoned.conn->closedSignal().done());
  abandoned.conn->abandon(base::newError("gone"));
  EXPECT_TRUE(abandoned.conn->closedSignal().done());

  RelayPair closed = makeRelayPair();
  auto closing = std::async(std::launch::async, [&] { return closed.conn->close(1000, ""); });
  ASSERT_TRUE(readFrame(*closed.peer).ok());
  ASSERT_FALSE(closed.peer->writeAll(frame(kOpClose, closePayload(1000))));
  EXPECT_FALSE(closing.get());
  EXPECT_TRUE(closed.conn->closedSignal().done());
}

TEST(Abandon, TearsDownWithoutCloseFrameAndKeepsWhy) {
  RelayPair p = makeRelayPair();
  Reader reader(p.conn);
  const base::Error why = base::newError("no pong");

  p.conn->abandon(why);

  EXPECT_TRUE(p.conn->isClosed());
  EXPECT_TRUE(p.conn->abandonedFor().sameAs(why));
  base::Error read = reader.result();
  EXPECT_EQ(read.message(), "failed to get reader: use of closed network connection");
  auto rest = p.peer->readToEOF();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "") << "no close frame";

  // Once closed, the connection keeps the reason it had.
  p.conn->abandon(base::newError("later"));
  EXPECT_TRUE(p.conn->abandonedFor().sameAs(why));
}

TEST(Abandon, AConnectionClosedAlreadyKeepsNoReason) {
  RelayPair p = makeRelayPair();
  auto closing = std::async(std::launch::async, [&] { return p.conn->close(1000, ""); });
  auto f = readFrame(*p.peer);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  EXPECT_FALSE(closing.get());

  p.conn->abandon(base::newError("no pong"));
  EXPECT_FALSE(p.conn->abandonedFor());
}

// When the watchdog tears the connection down under a frame, the relay is
// given up only for a ping frame that the transport did not take within its
// bound, or whose writing failed: the ping's own failure is the reason.
TEST(Abandon, WhenAPingFrameIsNotTaken) {
  struct Case {
    const char* name;
    bool failWrite;   // the transport fails the frame, rather than take nothing
    bool stopPing;    // the ping's signal is cancelled, not timed out
    bool closeFrame;  // a close frame rather than a ping
    // A data frame waits for the frame-write lock as the ping's write fails:
    // it must neither follow the cut-short frame onto the wire nor take the
    // watchdog's eye off the ping.
    bool dataWaiting;
    bool givenUp;
  };
  const Case cases[] = {
      {"ping frame past its bound", false, false, false, false, true},
      {"ping frame failed by the transport", true, false, false, false, true},
      {"ping frame failed, a data frame waiting", true, false, false, true, true},
      {"ping stopped with its frame under way", false, true, false, false, false},
      {"close frame past its bound", false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timing t = testTiming();
    t.controlFrameBound = 50ms;
    t.closeWait = 50ms;
    ConnOptions opts;
    opts.timing = t;
    auto stuck = std::make_unique<StuckConn>();
    StuckConn* transport = stuck.get();
    net::ConnPtr conn = std::move(stuck);
    FaultyConn* faulty = nullptr;
    if (c.failWrite) {
      auto f = std::make_unique<FaultyConn>(std::move(conn), FaultyConn::Op::kWrite, 1,
                                            base::newError("injected"));
      faulty = f.get();
      conn = std::move(f);
    }
    std::shared_ptr<RelayConn> relay = RelayConn::make(std::move(conn), "", opts);
    base::Derived sig = base::withCancel(base::Context::background());

    // Started while the ping holds the frame-write lock, in its failing write.
    std::future<base::IoResult> dataWrite;
    if (c.dataWaiting) {
      faulty->beforeFailing([&] {
        std::promise<void> started;
        dataWrite = std::async(std::launch::async, [&] {
          started.set_value();
          // Bounded so that a writer let onto a transport that takes nothing
          // fails the case rather than hangs it.
          base::Derived bound = base::withTimeout(base::Context::background(), 10s);
          return relay->writeMessage(bytesOf("data"), bound.ctx);
        });
        started.get_future().wait();
      });
    }

    base::Error err;
    if (c.closeFrame) {
      (void)relay->close(1000, "");
    } else {
      auto pinging = std::async(std::launch::async, [&] { return relay->ping(sig.ctx); });
      if (c.stopPing) {
        transport->waitBlocked(FaultyConn::Op::kWrite);
        sig.cancel.cancel();
      }
      err = pinging.get();
    }

    ASSERT_TRUE(relay->waitClosed(base::withTimeout(base::Context(), 10s).ctx));
    if (c.givenUp) {
      ASSERT_TRUE(relay->abandonedFor());
      EXPECT_EQ(relay->abandonedFor().message(), err.message());
      EXPECT_EQ(err.message().rfind("failed to ping: failed to write control frame opPing: "
                                    "failed to write frame: ",
                                    0),
                0u)
          << err.message();
    } else {
      EXPECT_FALSE(relay->abandonedFor()) << relay->abandonedFor().message();
    }
    if (c.dataWaiting) {
      base::IoResult r = dataWrite.get();
      EXPECT_TRUE(r.err.sameAs(base::kClosed)) << r.err.message();
      EXPECT_EQ(faulty->writes(), 1) << "nothing written behind the failed frame";
    }
  }
}

}  // namespace
}  // namespace ws
