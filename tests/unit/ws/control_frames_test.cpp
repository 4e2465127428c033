// The relay's control frames and protocol violations, as a read of the
// stream view meets them.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;

base::IoResult readInto(StreamView& view, std::string& out) {
  std::uint8_t buf[256];
  base::IoResult r = view.read(buf);
  out.assign(reinterpret_cast<const char*>(buf), r.n);
  return r;
}

void expectCloseFrame(FdConn& peer, const std::string& payload) {
  auto f = readFrame(peer);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f.value().opcode, kOpClose);
  EXPECT_TRUE(f.value().masked);
  EXPECT_EQ(f.value().payload, payload);
}

struct Violation {
  const char* name;
  std::string before;  // a frame that starts a fragmented message, or ""
  std::string wire;
  std::string error;   // what the read fails with
  std::string reason;  // the close frame's reason; "" for no close frame
};

std::string rsvFrame(int opcode, bool r1, bool r2, bool r3) {
  RawFrame s = makeRaw(opcode, "");
  s.rsv1 = r1;
  s.rsv2 = r2;
  s.rsv3 = r3;
  return buildFrame(s);
}

std::vector<Violation> violations() {
  const std::string fragStart = frame(kOpBinary, "a", false);
  const std::string invalidClose = "received invalid close payload: ";
  std::vector<Violation> v = {
      {"rsv1", "", rsvFrame(kOpBinary, true, false, false),
       "failed to get reader: received header with unexpected rsv bits set: true:false:false",
       "received header with unexpected rsv bits set: true:false:false"},
      {"rsv2 rsv3 between fragments", fragStart, rsvFrame(kOpPing, false, true, true),
       "failed to read: received header with unexpected rsv bits set: false:true:true",
       "received header with unexpected rsv bits set: false:true:true"},
      {"opcode 3", "", frame(3, ""), "failed to get reader: received unknown opcode opcode(3)",
       "received unknown opcode opcode(3)"},
      {"opcode 11 between fragments", fragStart, frame(11, ""),
       "failed to read: received unknown opcode opcode(11)", "received unknown opcode opcode(11)"},
      {"control frame of 126 bytes", "", std::string("\x89\x7E\x00\x7E", 4),
       "failed to get reader: failed to handle control frame opPing: received control frame "
       "payload with invalid length: 126",
       "received control frame payload with invalid length: 126"},
      {"fragmented control frame", "", frame(kOpPong, "", false),
       "failed to get reader: failed to handle control frame opPong: received fragmented control "
       "frame",
       "received fragmented control frame"},
      {"close payload of one byte", "", frame(kOpClose, "A"),
       "failed to get reader: failed to handle control frame opClose: " + invalidClose +
           "close payload \"A\" too small, cannot even contain the 2 byte status code",
       invalidClose + "close payload \"A\" too small, cannot even contain the 2 byte status code"},
      {"continuation first", "", frame(kOpContinuation, ""),
       "failed to get reader: received continuation frame without text or binary frame",
       "received continuation frame without text or binary frame"},
      {"new message inside a message", fragStart, frame(kOpBinary, ""),
       "failed to read: received new data message without finishing the previous message",
       "received new data message without finishing the previous message"},
      {"negative length", "", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "failed to get reader: failed to read frame header: received negative payload length: "
       "-9223372036854775808",
       ""},
  };
  const std::pair<int, const char*> statuses[] = {{1005, "StatusNoStatusRcvd"},
                                                  {1006, "StatusAbnormalClosure"},
                                                  {1015, "StatusTLSHandshake"},
                                                  {2999, "StatusCode(2999)"},
                                                  {5000, "StatusCode(5000)"}};
  for (auto [status, text] : statuses) {
    v.push_back({"invalid close status", "", frame(kOpClose, closePayload(status)),
                 std::string("failed to get reader: failed to handle control frame opClose: ") +
                     invalidClose + "invalid status code " + text,
                 invalidClose + "invalid status code " + text});
  }
  return v;
}

// Each violation fails the read and sends a close frame with status 1002 and
// the violation's text; the connection stays open, so the closing handshake
// that follows sends its own close frame with status 1000.
TEST(ControlFrames, ProtocolViolations) {
  for (const Violation& v : violations()) {
    SCOPED_TRACE(v.name);
    RelayPair p = makeRelayPair();
    StreamView view(base::Context::background(), p.conn);
    ASSERT_FALSE(p.peer->writeAll(v.before + v.wire));
    std::string got;
    if (!v.before.empty()) {
      ASSERT_FALSE(readInto(view, got).err);
      EXPECT_EQ(got, "a");
    }
    base::IoResult r = readInto(view, got);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.message(), v.error);
    EXPECT_FALSE(p.conn->isClosed());
    if (!v.reason.empty()) expectCloseFrame(*p.peer, closePayload(1002, v.reason));

    auto closing = std::async(std::launch::async, [&] { return p.conn->close(1000, ""); });
    expectCloseFrame(*p.peer, closePayload(1000));
    ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
    EXPECT_FALSE(closing.get()) << "the relay answered 1000";
  }
}

// A close frame with status 1000 or 1001 between messages is end-of-stream,
// for good; the echo repeats the payload; then the connection ends.
TEST(ControlFrames, NormalCloseIsEndOfStream) {
  for (int status : {1000, 1001}) {
    RelayPair p = makeRelayPair();
    StreamView view(base::Context::background(), p.conn);
    ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(status))));
    std::string got;
    base::IoResult r = readInto(view, got);
    EXPECT_TRUE(r.err.sameAs(base::kEOF)) << r.err.message();
    EXPECT_TRUE(readInto(view, got).err.sameAs(base::kEOF));
    expectCloseFrame(*p.peer, closePayload(status));
    auto rest = p.peer->readToEOF();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest.value(), "") << "nothing after the echo";
    EXPECT_TRUE(p.conn->isClosed());
    EXPECT_TRUE(readInto(view, got).err.sameAs(base::kEOF)) << "still end-of-stream";
  }
}

TEST(ControlFrames, OtherCloseFramesAreErrors) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {closePayload(4000, "bye"),
       "failed to get reader: received close frame: status = StatusCode(4000) and reason = "
       "\"bye\""},
      {"",
       "failed to get reader: received close frame: status = StatusNoStatusRcvd and reason = \"\""},
      {closePayload(1011, "\x01\xff"),
       "failed to get reader: received close frame: status = StatusInternalError and reason = "
       "\"\\x01\\xff\""},
  };
  for (const Case& c : cases) {
    RelayPair p = makeRelayPair();
    StreamView view(base::Context::background(), p.conn);
    RawFrame raw = makeRaw(kOpClose, c.payload);
    raw.mask = MaskKey{9, 8, 7, 6};  // a masked close frame reads the same
    ASSERT_FALSE(p.peer->writeAll(buildFrame(raw)));
    std::string got;
    base::IoResult r = readInto(view, got);
    EXPECT_EQ(r.err.message(), c.error);
    ASSERT_NE(base::as<CloseError>(r.err), nullptr);
    expectCloseFrame(*p.peer, c.payload);  // the echo, empty for an empty one
    EXPECT_TRUE(p.peer->readToEOF().ok());
  }
}

// Between the frames of a fragmented message even status 1000 is an error.
TEST(ControlFrames, CloseInsideAMessageIsAnError) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(
      p.peer->writeAll(frame(kOpBinary, "part", false) + frame(kOpClose, closePayload(1000))));
  std::string got;
  ASSERT_FALSE(readInto(view, got).err);
  base::IoResult r = readInto(view, got);
  EXPECT_EQ(r.err.message(),
            "failed to read: received close frame: status = StatusNormalClosure and reason = \"\"");
  expectCloseFrame(*p.peer, closePayload(1000));
}

// Pongs that match no waiting ping are dropped without effect.
TEST(ControlFrames, StrayPongsAreIgnored) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpPong, "1") + frame(kOpPong, "") + frame(kOpBinary, "x")));
  std::string got;
  ASSERT_FALSE(readInto(view, got).err);
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(p.peer->readable());
}

// A control frame whose payload has not all arrived within the bound: the
// watchdog tears the connection down and the read ends.
TEST(ControlFrames, PayloadLateBeyondTheBound) {
  Timing t = testTiming();
  t.controlFrameBound = std::chrono::milliseconds(50);
  RelayPair p = makeRelayPair(t);
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(std::string("\x89\x05pi", 4)));
  std::string got;
  base::IoResult r = readInto(view, got);
  EXPECT_TRUE(r.err.message() ==
                  "failed to get reader: failed to handle control frame opPing: context deadline "
                  "exceeded" ||
              r.err.message() ==
                  "failed to get reader: failed to handle control frame opPing: use of closed "
                  "network connection")
      << r.err.message();
  EXPECT_TRUE(p.conn->isClosed());
  auto rest = p.peer->readToEOF();
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "") << "torn down without a close frame";
}

}  // namespace
}  // namespace ws
