// How reads and writes of the stream view end, closing it while they are
// blocked, and a read, a write and pings running at once.

#include "platform/ws/stream_view.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/ws/relay_conn.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;
using namespace std::chrono_literals;

struct Read {
  std::string bytes;
  base::Error err;
};

Read readOnce(StreamView& view, std::size_t max = 256) {
  std::string buf(max, '\0');
  base::IoResult r = view.read({reinterpret_cast<std::uint8_t*>(buf.data()), max});
  buf.resize(r.n);
  return {buf, r.err};
}

// The relay's transport ending, at each place a read can meet it.
TEST(StreamView, TransportEnds) {
  struct Case {
    const char* name;
    std::string wire;       // sent before the transport ends
    std::string firstRead;  // bytes a read returns before the end ("" for none)
    std::string bytes;      // bytes that come with the failure
    std::string error;
    bool eof;  // end-of-stream in the chain
  };
  const std::string header10 = frame(kOpBinary, std::string(10, 'x')).substr(0, 2);
  const Case cases[] = {
      {"between messages", frame(kOpBinary, "m"), "m", "",
       "failed to get reader: failed to read frame header: EOF", true},
      {"after byte 0", std::string("\x82", 1), "", "",
       "failed to get reader: failed to read frame header: EOF", true},
      {"inside the extended length", std::string("\x82\x7E\x01", 3), "", "",
       "failed to get reader: failed to read frame header: unexpected EOF", false},
      {"inside the key", std::string("\x82\x81\x01\x02", 4), "", "",
       "failed to get reader: failed to read frame header: unexpected EOF", false},
      {"before a final frame's payload", header10, "", "",
       "failed to get reader: failed to read frame header: EOF", true},
      {"inside a payload", header10 + "abcd", "", "abcd",
       "failed to read: failed to read frame payload: unexpected EOF", false},
      {"inside a fragmented message", frame(kOpBinary, "abc", false), "abc", "",
       "failed to get reader: previous message not read to completion", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPair p = makeRelayPair();
    StreamView view(base::Context::background(), p.conn);
    ASSERT_FALSE(p.peer->writeAll(c.wire));
    p.peer->shutdownWrite();
    if (!c.firstRead.empty()) {
      Read r = readOnce(view);
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.bytes, c.firstRead);
    }
    Read r = readOnce(view);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(base::is(r.err, base::kEOF), c.eof);
    EXPECT_FALSE(r.err.sameAs(base::kEOF)) << "wrapped, not bare end-of-stream";
  }
}

// A view dropped after a read failed inside a frame header leaves the
// connection open: the end of the view's read signal, the last one that
// read gave the watchdog, tears nothing down, and the closing handshake that
// follows sends its own close frame and waits for the relay's.
TEST(StreamView, DroppedAfterAFailedReadLeavesTheConnectionOpen) {
  struct Case {
    const char* name;
    std::string wire;
    bool endSending;  // the relay ends its sending side after the wire
    std::string error;
    std::string closed;  // how the closing handshake ends
  };
  const Case cases[] = {
      {"negative length", std::string("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE", 10), false,
       "failed to get reader: failed to read frame header: received negative payload length: -2",
       ""},
      {"transport ends inside the key", std::string("\x82\x81\x01", 3), true,
       "failed to get reader: failed to read frame header: unexpected EOF",
       "failed to close WebSocket: failed to read frame header: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPair p = makeRelayPair();
    {
      StreamView view(base::Context::background(), p.conn);
      ASSERT_FALSE(p.peer->writeAll(c.wire));
      if (c.endSending) p.peer->shutdownWrite();
      Read r = readOnce(view);
      EXPECT_EQ(r.err.message(), c.error);
    }
    auto closing = std::async(std::launch::async, [&] { return p.conn->close(1000, ""); });
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok()) << f.error().message();
    // The connection's first frame, with the first key of the counting source.
    EXPECT_EQ(f.value().wire, std::string("\x88\x82\x01\x02\x03\x04\x02\xEA", 8));
    EXPECT_EQ(f.value().payload, closePayload(1000));
    if (!c.endSending) {
      ASSERT_FALSE(p.peer->writeAll(frame(kOpPing, "still")));
      auto pong = readFrame(*p.peer);
      ASSERT_TRUE(pong.ok()) << pong.error().message();
      EXPECT_EQ(pong.value().opcode, kOpPong);
      EXPECT_EQ(pong.value().payload, "still");
      ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
      auto echo = readFrame(*p.peer);
      ASSERT_TRUE(echo.ok()) << echo.error().message();
      EXPECT_EQ(echo.value().payload, closePayload(1000));
    }
    EXPECT_EQ(closing.get().message(), c.closed);
    auto rest = p.peer->readToEOF();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest.value(), "");
  }
}

// A text message fails the read and closes the connection with status 1003
// and the error's text, 64 bytes long, as reason.
TEST(StreamView, TextMessage) {
  for (const char* text : {"", "hello"}) {
    RelayPair p = makeRelayPair();
    StreamView view(base::Context::background(), p.conn);
    ASSERT_FALSE(p.peer->writeAll(frame(kOpText, text)));
    auto read = std::async(std::launch::async, [&] { return readOnce(view); });
    const std::string expected = "unexpected frame type read (expected MessageBinary): MessageText";
    ASSERT_EQ(expected.size(), 64u);
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value().opcode, kOpClose);
    EXPECT_EQ(f.value().payload, closePayload(1003, expected));
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the close wait runs first";
    ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1003))));
    Read r = read.get();
    EXPECT_EQ(r.err.message(), expected);
    EXPECT_TRUE(p.conn->isClosed());
  }
}

TEST(StreamView, TornDownBeforeReadAndWrite) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(4000))));
  Read r = readOnce(view);
  ASSERT_NE(base::as<CloseError>(r.err), nullptr);
  base::IoResult w = view.write(bytesOf("late"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.message(), "failed to write msg: use of closed network connection");
  EXPECT_TRUE(base::is(w.err, base::kClosed));

  RelayPair q = makeRelayPair();
  StreamView other(base::Context::background(), q.conn);
  auto closing = std::async(std::launch::async, [&] { return q.conn->close(1000, ""); });
  ASSERT_TRUE(readFrame(*q.peer).ok());
  ASSERT_FALSE(q.peer->writeAll(frame(kOpClose, closePayload(1000))));
  ASSERT_FALSE(closing.get());
  r = readOnce(other);
  EXPECT_EQ(r.err.message(), "failed to get reader: use of closed network connection");
}

// A close frame arriving while a write is sending: the frame being sent is
// completed, the echo follows it, the read fails with the close-frame error
// and later writes fail with the closed-connection error.
TEST(StreamView, CloseFrameDuringAWrite) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  const std::string big(1 << 20, 'w');
  auto write = std::async(std::launch::async, [&] { return view.write(bytesOf(big)); });
  auto header = p.peer->readExactly(14);  // the write has begun
  ASSERT_TRUE(header.ok());
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(4000, "bye"))));
  auto read = std::async(std::launch::async, [&] { return readOnce(view); });
  auto rest = p.peer->readExactly(big.size());  // the data frame, whole
  ASSERT_TRUE(rest.ok());
  base::IoResult w = write.get();
  EXPECT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.n, big.size());
  auto echo = readFrame(*p.peer);
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo.value().payload, closePayload(4000, "bye"));
  Read r = read.get();
  EXPECT_EQ(r.err.message(),
            "failed to get reader: received close frame: status = StatusCode(4000) and reason = "
            "\"bye\"");
  EXPECT_TRUE(base::is(view.write(bytesOf("x")).err, base::kClosed));
}

// Closing the view ends a blocked read and a blocked write at once and runs
// the closing handshake.
TEST(StreamView, CloseEndsBlockedReadAndWrite) {
  RelayPair p = makeSmallBufferRelayPair();
  std::shared_ptr<RelayConn>& conn = p.conn;
  StreamView view(base::Context::background(), conn);

  auto read = std::async(std::launch::async, [&] { return readOnce(view); });
  const std::string big(4 << 20, 'w');
  auto write = std::async(std::launch::async, [&] { return view.write(bytesOf(big)); });
  ASSERT_TRUE(p.peer->readExactly(14).ok());  // the write holds the frame-write lock now

  (void)view.close();
  Read r = read.get();
  EXPECT_TRUE(r.err.message() == "failed to get reader: context canceled" ||
              r.err.message() == "failed to get reader: use of closed network connection")
      << r.err.message();
  base::IoResult w = write.get();
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.message() == "failed to write msg: failed to write frame: context canceled" ||
              w.err.message() ==
                  "failed to write msg: failed to write frame: use of closed network connection")
      << w.err.message();
  EXPECT_TRUE(conn->isClosed());
  EXPECT_TRUE(base::is(view.close(), base::kClosed)) << "a second close";
}

// A close that finds the connection open sends its frame, and the relay
// sees the end of the connection after the close wait.
TEST(StreamView, CloseWithNothingPending) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  auto closing = std::async(std::launch::async, [&] { return view.close(); });
  auto f = readFrame(*p.peer);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value().payload, closePayload(1000));
  ASSERT_FALSE(p.peer->writeAll(frame(kOpClose, closePayload(1000))));
  EXPECT_FALSE(closing.get());
  Read r = readOnce(view);
  EXPECT_TRUE(base::is(r.err, base::kCanceled) || base::is(r.err, base::kClosed))
      << r.err.message();
}

TEST(StreamView, EmptyReadBuffer) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  base::IoResult r = view.read({});
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
}

// The bridge's situation: one thread reads, one writes, one pings, on one
// connection, while the relay echoes every message and answers every ping.
TEST(StreamView, ReadWriteAndPingAtOnce) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  std::thread relay([&] {
    for (;;) {
      auto f = readFrame(*p.peer);
      if (!f.ok()) return;
      if (f.value().opcode == kOpBinary) {
        if (p.peer->writeAll(frame(kOpBinary, f.value().payload))) return;
      } else if (f.value().opcode == kOpPing) {
        if (p.peer->writeAll(frame(kOpPong, f.value().payload))) return;
      } else if (f.value().opcode == kOpClose) {
        (void)p.peer->writeAll(frame(kOpClose, f.value().payload));
        return;
      }
    }
  });

  std::string sent;
  for (int i = 0; i < 200; ++i) {
    std::string chunk(1 + (i * 7919) % 32768, '\0');
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>(i + j);
    sent += chunk;
  }
  // Twenty pings while data flows both ways; the last message goes out only
  // after them, so the reads that match their pongs are still running.
  auto pinger = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      if (base::Error err = p.conn->ping(base::Context::background())) return err;
    }
    return base::Error();
  });
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (int i = 0; i < 200; ++i) {
      if (i == 199 && pinger.wait_for(30s) != std::future_status::ready) {
        return base::newError("pings did not finish");
      }
      std::size_t n = 1 + (i * 7919) % 32768;
      base::IoResult w = view.write(bytesOf(std::string_view(sent).substr(at, n)));
      if (w.err) return w.err;
      at += n;
    }
    return base::Error();
  });
  std::string received;
  while (received.size() < sent.size()) {
    Read r = readOnce(view, 32768);
    ASSERT_FALSE(r.err) << r.err.message();
    received += r.bytes;
  }
  EXPECT_FALSE(writer.get());
  base::Error pinged = pinger.get();
  EXPECT_FALSE(pinged) << pinged.message();
  EXPECT_TRUE(received == sent);
  EXPECT_FALSE(view.close());
  relay.join();
}

}  // namespace
}  // namespace ws
