// The closing handshake: what reaches the relay in each situation, and what
// the handshake returns.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/growing_bound.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using namespace std::chrono_literals;

std::future<base::Error> closeAsync(const std::shared_ptr<RelayConn>& conn, int status,
                                    std::string reason = "") {
  return std::async(std::launch::async,
                    [conn, status, reason] { return conn->close(status, reason); });
}

void expectFrame(FdConn& peer, int opcode, const std::string& payload) {
  auto f = readFrame(peer);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f.value().opcode, opcode);
  EXPECT_TRUE(f.value().masked);
  EXPECT_EQ(f.value().payload, payload);
}

void expectEnd(FdConn& peer) {
  auto rest = peer.readToEOF();
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(rest.value().size(), 0u) << "no frame after the last expected one";
}

TEST(ClosingHandshake, RelayAnswersWithTheSameStatus) {
  RelayPair p = makeRelayPair();
  auto closing = closeAsync(p.conn, 1000);
  auto wire = p.peer->readExactly(8);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire.value(), std::string("\x88\x82\x01\x02\x03\x04", 6) + static_cast<char>(0x03 ^ 1) +
                              static_cast<char>(0xE8 ^ 2));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  EXPECT_FALSE(closing.get());
  expectFrame(*p.peer, kOpClose, closePayload(1000));  // the echo
  expectEnd(*p.peer);
  EXPECT_TRUE(p.conn->isClosed());
}

TEST(ClosingHandshake, RelayAnswersWithAnotherStatus) {
  RelayPair p = makeRelayPair();
  auto closing = closeAsync(p.conn, 1000);
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1001, "bye"))));
  base::Error err = closing.get();
  EXPECT_EQ(
      err.message(),
      "failed to close WebSocket: received close frame: status = StatusGoingAway and reason = "
      "\"bye\"");
  const auto* ce = base::as<CloseError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->status(), 1001);
  expectFrame(*p.peer, kOpClose, closePayload(1001, "bye"));
  expectEnd(*p.peer);
}

TEST(ClosingHandshake, NoAnswerWithinTheCloseWait) {
  // The wait must take the read lock before it ends: the bound grows while a
  // loaded machine did not.
  const bool waited = testsupport::withGrowingBound(50ms, 6400ms, [](auto bound) {
    Timing t = testTiming();
    t.closeWait = bound;
    RelayPair p = makeRelayPair(t);
    auto closing = closeAsync(p.conn, 1000);
    expectFrame(*p.peer, kOpClose, closePayload(1000));
    expectEnd(*p.peer);  // the transport closes at the end of the wait
    base::Error err = closing.get();
    if (err.message() ==
        "failed to close WebSocket: failed to acquire lock: context deadline "
        "exceeded") {
      return false;
    }
    EXPECT_EQ(err.message(), "failed to close WebSocket: context deadline exceeded");
    return true;
  });
  EXPECT_TRUE(waited) << "the close wait never took the read lock within its bound";
}

// While waiting, pings are answered and data (any type, also the rest of a
// frame that a read had begun) is discarded.
TEST(ClosingHandshake, CloseWaitAnswersPingsAndDiscardsData) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "0123456789")));
  std::uint8_t one[1];
  ASSERT_EQ(view.read(one).n, 1u);
  auto closing = closeAsync(p.conn, 1000);
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpText, "text") + frame(kOpPing, "still there?") +
                                frame(kOpBinary, std::string(10000, 'b'), false) +
                                frame(kOpContinuation, "c") + frame(kOpClose, closePayload(1000))));
  expectFrame(*p.peer, kOpPong, "still there?");
  EXPECT_FALSE(closing.get());
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  expectEnd(*p.peer);
}

TEST(ClosingHandshake, RelayEndsTheTransport) {
  RelayPair p = makeRelayPair();
  auto closing = closeAsync(p.conn, 1000);
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  p.peer->shutdownWrite();
  base::Error err = closing.get();
  EXPECT_EQ(err.message(), "failed to close WebSocket: failed to read frame header: EOF");
  EXPECT_TRUE(base::is(err, base::kEOF));
  expectEnd(*p.peer);
}

TEST(ClosingHandshake, ProtocolViolationDuringTheWait) {
  RelayPair p = makeRelayPair();
  auto closing = closeAsync(p.conn, 1000);
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  ASSERT_FALSE(p.peer->writeAll(frame(5, "")));
  expectFrame(*p.peer, kOpClose, closePayload(1002, "received unknown opcode opcode(5)"));
  expectEnd(*p.peer);
  EXPECT_EQ(closing.get().message(),
            "failed to close WebSocket: received unknown opcode opcode(5)");
}

// After the relay's close frame has been handled by a read, closing sends
// nothing and succeeds.
TEST(ClosingHandshake, AfterTheRelaysCloseFrame) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(4000, "bye"))));
  std::uint8_t buf[8];
  ASSERT_NE(base::as<CloseError>(view.read(buf).err), nullptr);
  EXPECT_FALSE(p.conn->close(1000, ""));
  expectFrame(*p.peer, kOpClose, closePayload(4000, "bye"));  // the echo alone
  expectEnd(*p.peer);
}

// A later handshake sends nothing, returns only once the first has closed
// the connection, and fails with the closed-connection error.
TEST(ClosingHandshake, LaterHandshake) {
  RelayPair p = makeRelayPair();
  auto first = closeAsync(p.conn, 1000);
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  auto later = closeAsync(p.conn, 1001, "later");
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  base::Error err = later.get();
  EXPECT_TRUE(p.conn->isClosed());
  EXPECT_EQ(err.message(), "failed to close WebSocket: use of closed network connection");
  EXPECT_TRUE(base::is(err, base::kClosed));
  EXPECT_FALSE(first.get());
  expectFrame(*p.peer, kOpClose, closePayload(1000));
  expectEnd(*p.peer);

  err = p.conn->close(1000, "");
  EXPECT_EQ(err.message(), "failed to close WebSocket: use of closed network connection");
}

TEST(ClosingHandshake, Status1005SendsAnEmptyPayload) {
  RelayPair p = makeRelayPair();
  auto closing = closeAsync(p.conn, 1005);
  auto wire = p.peer->readExactly(6);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(wire.value(), std::string("\x88\x80\x01\x02\x03\x04", 6));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, "")));
  EXPECT_FALSE(closing.get());
  expectFrame(*p.peer, kOpClose, "");
}

// A status or reason that cannot be encoded sends no close frame; the
// transport closes all the same.
TEST(ClosingHandshake, UnencodableCloseSendsNothing) {
  struct Case {
    int status;
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {1004, "",
       "failed to close WebSocket: failed to marshal close frame: status code statusReserved "
       "cannot be set"},
      {1000, std::string(124, 'r'),
       "failed to close WebSocket: failed to marshal close frame: reason string max is 123 but got "
       "\"" +
           std::string(124, 'r') + "\" with length 124"},
  };
  for (const Case& c : cases) {
    RelayPair p = makeRelayPair();
    EXPECT_EQ(p.conn->close(c.status, c.reason).message(), c.error);
    expectEnd(*p.peer);
  }
}

TEST(ClosingHandshake, LongestReasonIsSent) {
  RelayPair p = makeRelayPair();
  const std::string reason(123, 'r');
  auto closing = closeAsync(p.conn, 4999, reason);
  expectFrame(*p.peer, kOpClose, closePayload(4999, reason));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(4999))));
  EXPECT_FALSE(closing.get());
}

}  // namespace
}  // namespace ws
