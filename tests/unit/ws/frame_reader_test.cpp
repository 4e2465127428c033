// Reading the relay's frames and messages: length forms, payloads delivered
// straight into the caller's buffer in frame-sized pieces, fragmented
// messages with control frames between their frames, byte fixtures fed one
// byte at a time.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/socket_pair.h"
#include "tests/support/trickle_conn.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;
using testsupport::TrickleConn;

std::string readSome(StreamView& view, std::size_t max, base::Error* err = nullptr) {
  std::string buf(max, '\0');
  base::IoResult r = view.read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  if (err)
    *err = r.err;
  else
    EXPECT_FALSE(r.err) << r.err.message();
  buf.resize(r.n);
  return buf;
}

TEST(FrameReader, AllLengthFormsLongerThanNeededIncluded) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  const LengthForm forms[] = {LengthForm::kShortest, LengthForm::k16, LengthForm::k64};
  for (LengthForm form : forms) {
    RawFrame raw;
    raw.payload = "hello";
    raw.form = form;
    ASSERT_FALSE(p.peer->writeAll(buildFrame(raw)));
    EXPECT_EQ(readSome(view, 100), "hello");
  }
  std::string big(70000, 'q');
  std::thread writer([&] { (void)p.peer->writeAll(frame(kOpBinary, big)); });
  std::string got;
  while (got.size() < big.size()) got += readSome(view, 65536);
  writer.join();
  EXPECT_TRUE(got == big);
}

// A 100000-byte frame read with 32768-byte buffers: each read returns only
// when all of its bytes have arrived, though the relay sends small pieces.
TEST(FrameReader, LargeFrameInBufferSizedPieces) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  std::string payload(100000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 256);
  const std::string wire = frame(kOpBinary, payload);
  std::thread writer([&] {
    for (std::size_t at = 0; at < wire.size(); at += 1000) {
      if (p.peer->writeAll(std::string_view(wire).substr(at, 1000))) return;
    }
  });
  std::string got;
  std::vector<std::size_t> sizes;
  while (got.size() < payload.size()) {
    std::string piece = readSome(view, 32768);
    sizes.push_back(piece.size());
    got += piece;
  }
  writer.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_TRUE(got == payload);
}

// Three frames of one message with a ping between the second and the third:
// the payloads come in order as one stream, and the pong is on the wire
// before any byte of the third frame is delivered.
TEST(FrameReader, FragmentedMessageWithPingBetween) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "abc", false) +
                                frame(kOpContinuation, "def", false) + frame(kOpPing, "p!") +
                                frame(kOpContinuation, "ghi", true) + frame(kOpBinary, "next")));
  EXPECT_EQ(readSome(view, 100), "abc");
  EXPECT_EQ(readSome(view, 100), "def");
  EXPECT_FALSE(p.peer->readable()) << "nothing answered yet";
  EXPECT_EQ(readSome(view, 100), "ghi");
  ASSERT_TRUE(p.peer->readable()) << "the pong must be out before the third frame's bytes";
  auto pong = readFrame(*p.peer);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong.value().opcode, kOpPong);
  EXPECT_EQ(pong.value().payload, "p!");
  EXPECT_TRUE(pong.value().masked);
  EXPECT_EQ(readSome(view, 100), "next");
}

// Reads deliver bytes of one frame at most, never across messages.
TEST(FrameReader, ReadsStayWithinAMessage) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "0123456789") + frame(kOpBinary, "next")));
  EXPECT_EQ(readSome(view, 1), "0");
  EXPECT_EQ(readSome(view, 32768), "123456789");
  EXPECT_EQ(readSome(view, 32768), "next");
}

TEST(FrameReader, EmptyMessagesAreSkipped) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "") + frame(kOpBinary, "", false) +
                                frame(kOpContinuation, "") + frame(kOpBinary, "x")));
  EXPECT_EQ(readSome(view, 10), "x");
}

// A masked data frame is delivered as it arrived; a masked ping is answered
// with its unmasked payload.
TEST(FrameReader, MaskBitFromRelay) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  RawFrame ping = makeRaw(kOpPing, "hey");
  ping.mask = MaskKey{0x10, 0x20, 0x30, 0x40};
  RawFrame data = makeRaw(kOpBinary, "data");
  data.mask = MaskKey{0x01, 0x01, 0x01, 0x01};
  ASSERT_FALSE(p.peer->writeAll(buildFrame(ping) + buildFrame(data)));
  EXPECT_EQ(readSome(view, 10), "e`u`");  // "data" XOR 0x01 each
  auto pong = readFrame(*p.peer);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong.value().opcode, kOpPong);
  EXPECT_EQ(pong.value().payload, "hey");
}

// Bytes that arrived behind the response head are read first.
TEST(FrameReader, BufferedBytesFromTheHandshakeComeFirst) {
  std::string buffered = frame(kOpBinary, "early") + frame(kOpBinary, "split").substr(0, 3);
  RelayPair p = makeRelayPair(testTiming(), countingRandom(), buffered);
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "split").substr(3)));
  EXPECT_EQ(readSome(view, 100), "early");
  EXPECT_EQ(readSome(view, 100), "split");
}

// The same fixture read whole and one byte at a time gives the same stream
// and the same answers.
TEST(FrameReader, ByteAtATimeEqualsWhole) {
  RawFrame masked = makeRaw(kOpBinary, "MASKED");
  masked.mask = MaskKey{0, 0, 0, 0};
  RawFrame long16 = makeRaw(kOpBinary, std::string(300, 'L'));
  RawFrame long64 = makeRaw(kOpContinuation, "64", true);
  long64.form = LengthForm::k64;
  RawFrame start = makeRaw(kOpBinary, "frag-", false);
  const std::string fixture = frame(kOpBinary, "one") + buildFrame(masked) + buildFrame(long16) +
                              buildFrame(start) + frame(kOpPing, "ping") + buildFrame(long64) +
                              frame(kOpPong, "stray") + frame(kOpBinary, "end");
  const std::string expected = "one" + std::string("MASKED") + std::string(300, 'L') + "frag-64end";
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "one byte at a time" : "whole");
    testsupport::SocketPair sp = testsupport::makeSocketPair();
    sp.b->setReadTimeout(std::chrono::seconds(20));
    net::ConnPtr transport = std::move(sp.a);
    if (trickle) transport = std::make_unique<TrickleConn>(std::move(transport));
    ConnOptions opts;
    opts.random = countingRandom();
    auto conn = RelayConn::make(std::move(transport), "", opts);
    StreamView view(base::Context::background(), conn);
    ASSERT_FALSE(sp.b->writeAll(fixture));
    std::string got;
    while (got.size() < expected.size()) got += readSome(view, 7);
    EXPECT_EQ(got, expected);
    auto pong = readFrame(*sp.b);
    ASSERT_TRUE(pong.ok());
    EXPECT_EQ(pong.value().payload, "ping");
  }
}

// The size limit: 32768 bytes when made, none for the stream view. A message
// of exactly the limit is read whole; one byte more fails and sends 1009.
TEST(FrameReader, SizeLimit) {
  RelayPair p = makeRelayPair();
  auto readAll = [&](std::size_t chunk) {
    std::string got;
    base::Result<int> type = p.conn->nextMessage({});
    if (!type.ok()) return std::make_pair(got, type.error());
    std::string buf(chunk, '\0');
    for (;;) {
      MessageRead r = p.conn->readMessage({reinterpret_cast<std::uint8_t*>(buf.data()), chunk}, {});
      got.append(buf.data(), r.n);
      if (r.err) return std::make_pair(got, r.err);
      if (r.end) return std::make_pair(got, base::Error());
    }
  };
  std::thread writer([&] {
    (void)p.peer->writeAll(frame(kOpBinary, std::string(32768, 'a')) +
                           frame(kOpBinary, std::string(32769, 'b')));
  });
  auto [a, aErr] = readAll(5000);
  EXPECT_FALSE(aErr) << aErr.message();
  EXPECT_EQ(a.size(), 32768u);
  auto [b, bErr] = readAll(5000);
  EXPECT_EQ(b.size(), 32768u);
  EXPECT_EQ(bErr.message(), "failed to read: read limited at 32769 bytes");
  writer.join();
  auto close = readFrame(*p.peer);
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close.value().opcode, kOpClose);
  EXPECT_EQ(close.value().payload, closePayload(1009, "read limited at 32769 bytes"));
}

// A new limit applies from the next message on.
TEST(FrameReader, NewLimitAppliesToTheNextMessage) {
  RelayPair p = makeRelayPair();
  std::string buf(10, '\0');
  auto span = [&] {
    return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), 10);
  };
  ASSERT_FALSE(p.peer->writeAll(frame(kOpBinary, "abcdef") + frame(kOpBinary, "abcd")));
  p.conn->setReadLimit(4);
  ASSERT_TRUE(p.conn->nextMessage({}).ok());
  p.conn->setReadLimit(std::nullopt);  // not for the message under way
  MessageRead r = p.conn->readMessage(span(), {});
  EXPECT_EQ(r.n, 4u);
  r = p.conn->readMessage(span(), {});
  EXPECT_EQ(r.err.message(), "failed to read: read limited at 5 bytes");
}

TEST(FrameReader, NoLimitUnderTheStreamView) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  std::string big(40000, 'z');
  std::thread writer([&] { (void)p.peer->writeAll(frame(kOpBinary, big)); });
  std::string got;
  while (got.size() < big.size()) got += readSome(view, 32768);
  writer.join();
  EXPECT_EQ(got.size(), big.size());
}

}  // namespace
}  // namespace ws
