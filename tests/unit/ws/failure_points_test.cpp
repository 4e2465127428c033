// Every transport read and write of an operation failing in turn: each
// operation ends, without hanging, with the injected error in its chain and
// under the wrappers that say where it failed.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/faulty_conn.h"
#include "tests/support/socket_pair.h"
#include "tests/support/trickle_conn.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;
using testsupport::FaultyConn;
using testsupport::TrickleConn;
using namespace std::chrono_literals;

struct Faulty {
  std::shared_ptr<RelayConn> conn;
  std::unique_ptr<testsupport::FdConn> peer;
  FaultyConn* faulty;
};

Faulty makeFaulty(FaultyConn::Op op, int n, const base::Error& injected, bool trickle = false) {
  testsupport::SocketPair sp = testsupport::makeSocketPair();
  sp.b->setReadTimeout(20s);
  net::ConnPtr inner = std::move(sp.a);
  if (trickle) inner = std::make_unique<TrickleConn>(std::move(inner));
  auto faulty = std::make_unique<FaultyConn>(std::move(inner), op, n, injected);
  FaultyConn* raw = faulty.get();
  ConnOptions opts;
  opts.random = countingRandom();
  opts.timing = testTiming();
  return {RelayConn::make(std::move(faulty), "", opts), std::move(sp.b), raw};
}

// A 10000-byte message goes out in three transport writes: two full buffers
// while the payload is copied, the rest at the flush.
TEST(FailurePoints, StreamViewWrite) {
  const base::Error injected = base::newError("injected");
  const std::string payload(10000, 'p');
  const std::string expected[] = {
      "failed to write msg: failed to write frame: failed to write frame payload: injected",
      "failed to write msg: failed to write frame: failed to write frame payload: injected",
      "failed to write msg: failed to write frame: failed to flush: injected",
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    Faulty f = makeFaulty(FaultyConn::Op::kWrite, n, injected);
    StreamView view(base::Context::background(), f.conn);
    base::IoResult w = view.write(bytesOf(payload));
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err.message(), expected[n - 1]);
    EXPECT_TRUE(base::is(w.err, injected));
    EXPECT_TRUE(f.faulty->fired());
  }
}

// Read n of a fixture fed one byte at a time fails, for every n: the read
// ends with the injected error (or the message cut short is reported as
// such), never hangs.
TEST(FailurePoints, StreamViewRead) {
  const base::Error injected = base::newError("injected");
  RawFrame masked = makeRaw(kOpContinuation, std::string(130, 'm'), false);
  masked.mask = MaskKey{1, 2, 3, 4};
  const std::string fixture = frame(kOpBinary, "ab", false) + frame(kOpPing, "hi") +
                              buildFrame(masked) + frame(kOpContinuation, "cd");
  for (int n = 1; n <= static_cast<int>(fixture.size()); ++n) {
    SCOPED_TRACE(n);
    Faulty f = makeFaulty(FaultyConn::Op::kRead, n, injected, true);
    StreamView view(base::Context::background(), f.conn);
    ASSERT_FALSE(f.peer->writeAll(fixture));
    base::Error err;
    std::uint8_t buf[64];
    for (int reads = 0; reads < 20 && !err; ++reads) err = view.read(buf).err;
    ASSERT_TRUE(base::is(err, injected)) << "[" << err.message() << "]";
    const std::string& m = err.message();
    EXPECT_TRUE(m.rfind("failed to get reader: ", 0) == 0 || m.rfind("failed to read: ", 0) == 0)
        << m;
    EXPECT_TRUE(m.find("failed to read frame header: injected") != std::string::npos ||
                m.find("failed to read frame payload: injected") != std::string::npos)
        << m;
  }
}

// The pong that answers a ping cannot be written: the read fails under the
// control frame's wrapper, and the watchdog tears the connection down.
TEST(FailurePoints, PongWrite) {
  const base::Error injected = base::newError("injected");
  Faulty f = makeFaulty(FaultyConn::Op::kWrite, 1, injected);
  StreamView view(base::Context::background(), f.conn);
  ASSERT_FALSE(f.peer->writeAll(frame(kOpPing, "x")));
  std::uint8_t buf[8];
  base::IoResult r = view.read(buf);
  EXPECT_EQ(r.err.message(),
            "failed to get reader: failed to handle control frame opPing: failed to write control "
            "frame opPong: failed to write frame: failed to flush: injected");
  EXPECT_TRUE(f.peer->readToEOF().ok());
}

// A ping whose frame fails once written: the watchdog tears the connection
// down when the ping's bound is released.
TEST(FailurePoints, Ping) {
  const base::Error injected = base::newError("injected");
  Faulty f = makeFaulty(FaultyConn::Op::kWrite, 1, injected);
  base::Error err = f.conn->ping(base::Context::background());
  EXPECT_EQ(
      err.message(),
      "failed to ping: failed to write control frame opPing: failed to write frame: failed to "
      "flush: injected");
  auto rest = f.peer->readToEOF();  // the teardown's doing: nobody else closes
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "");
  EXPECT_TRUE(f.conn->isClosed());
}

TEST(FailurePoints, ClosingHandshake) {
  const base::Error injected = base::newError("injected");
  {
    Faulty f = makeFaulty(FaultyConn::Op::kWrite, 1, injected);
    base::Error err = f.conn->close(1000, "");
    EXPECT_EQ(err.message(),
              "failed to close WebSocket: failed to write control frame opClose: failed to write "
              "frame: failed to flush: injected");
    EXPECT_TRUE(f.conn->isClosed());
  }
  {
    Faulty f = makeFaulty(FaultyConn::Op::kRead, 1, injected);
    base::Error err = f.conn->close(1000, "");
    EXPECT_EQ(err.message(), "failed to close WebSocket: failed to read frame header: injected");
    EXPECT_TRUE(base::is(err, injected));
  }
  {
    // The echo of the relay's answer fails: dropped, the handshake still ends.
    Faulty f = makeFaulty(FaultyConn::Op::kWrite, 2, injected);
    auto closing = std::async(std::launch::async, [&] { return f.conn->close(1000, ""); });
    ASSERT_TRUE(readFrame(*f.peer).ok());
    ASSERT_FALSE(f.peer->writeAll(frame(kOpClose, closePayload(1000))));
    EXPECT_FALSE(closing.get());
  }
}

}  // namespace
}  // namespace ws
