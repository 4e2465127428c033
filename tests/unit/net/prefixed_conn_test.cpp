/*
 * Checks PrefixedConn, a Conn wrapper whose reads hand out a given prefix before any bytes of the
 * inner connection, while writes and close go to the inner connection. withPrefix wraps only when
 * the prefix is non-empty. The scripted ChunkConn serves the in-memory cases. A real TCP
 * connection to a loopback server shows that a close from another thread ends a read blocked in
 * the socket.
 */
#include "platform/net/prefixed_conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "platform/net/tcp.h"
#include "tests/support/proxy_servers.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// An in-memory stream: reads hand out the scripted chunks, then EOF.
class ChunkConn : public Conn {
 public:
  // A read takes at most one chunk, from its front. It returns kEOF once all chunks are used and
  // kClosed after close. Writes are appended to written_, and a second close reports kClosed.
  explicit ChunkConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  base::IoResult read(std::span<std::uint8_t> buf) override {
    if (closed_) return {0, base::kClosed};
    if (chunks_.empty()) return {0, base::kEOF};
    std::string& c = chunks_.front();
    // For example, a 4-byte buffer over "stream" returns "stre" and leaves "am" as the front
    // chunk.
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return {n, {}};
  }
  base::IoResult write(std::span<const std::uint8_t> buf) override {
    if (closed_) return {0, base::kClosed};
    written_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  base::Error close() override {
    if (closed_) return base::kClosed;
    closed_ = true;
    return {};
  }
  std::string written_;

 private:
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

// Does one read and trims the buffer to the byte count returned. The error is stored only when the
// caller passes a place for it.
std::string readSome(Conn& c, std::size_t max, base::Error* err = nullptr) {
  std::string buf(max, '\0');
  auto r = c.read(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), max));
  if (err) *err = r.err;
  buf.resize(r.n);
  return buf;
}

TEST(PrefixedConn, DeliversPrefixFirstThenTheStream) {
  PrefixedConn c(std::make_unique<ChunkConn>(std::deque<std::string>{"stream"}), "prefix");
  // A 4-byte buffer gets "pref". The next read returns only "ix", even with room to spare for
  // stream bytes.
  EXPECT_EQ(readSome(c, 4), "pref") << "a small buffer takes part of the prefix";
  EXPECT_EQ(readSome(c, 100), "ix") << "the prefix's rest, never mixed with the stream";
  EXPECT_EQ(readSome(c, 100), "stream");
  base::Error err;
  EXPECT_EQ(readSome(c, 100, &err), "");
  EXPECT_TRUE(err.sameAs(base::kEOF));
}

TEST(PrefixedConn, WritesAndCloseGoToTheInnerConn) {
  auto inner = std::make_unique<ChunkConn>(std::deque<std::string>{});
  ChunkConn* raw = inner.get();
  PrefixedConn c(std::move(inner), "left");
  const std::string msg = "hello";
  auto w = c.write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(w.n, 5u);
  EXPECT_EQ(raw->written_, "hello");
  EXPECT_TRUE(c.close().ok());
  // A second close reports kClosed.
  EXPECT_TRUE(c.close().sameAs(base::kClosed));
  base::Error err;
  // The unread prefix "left" is discarded on close, and the read reports kClosed.
  EXPECT_EQ(readSome(c, 10, &err), "") << "buffered bytes are gone with the connection";
  EXPECT_TRUE(base::is(err, base::kClosed));
}

TEST(PrefixedConn, WithPrefixWrapsOnlyWhenThereAreBytes) {
  auto inner = std::make_unique<ChunkConn>(std::deque<std::string>{});
  Conn* raw = inner.get();
  // An empty prefix returns the very same connection, with no wrapper.
  ConnPtr same = withPrefix(std::move(inner), "");
  EXPECT_EQ(same.get(), raw);
  ConnPtr wrapped = withPrefix(std::move(same), "x");
  EXPECT_NE(dynamic_cast<PrefixedConn*>(wrapped.get()), nullptr);
}

TEST(PrefixedConn, CloseFromAnotherThreadEndsAPendingRead) {
  auto server = std::make_unique<testsupport::proxies::LoopbackServer>(
      testsupport::proxies::drainUntilClosed);
  // Bounds the dial at 20 s.
  auto ctx = base::withTimeout(base::Context::background(), 20s);
  auto tcp = dialTCP(ctx.ctx, server->address());
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  PrefixedConn c(std::move(tcp).value(), "ab");
  // The prefix is served without touching the socket, so the next read has to go to the socket.
  EXPECT_EQ(readSome(c, 10), "ab");
  std::thread closer([&] {
    // The read below is blocked in the socket, or about to be: either way
    // the close must end it.
    EXPECT_TRUE(c.close().ok());
  });
  base::Error err;
  EXPECT_EQ(readSome(c, 10, &err), "");
  // Join before the last check, so the closer's own expectation has finished.
  closer.join();
  EXPECT_TRUE(base::is(err, base::kClosed)) << err.message();
}

}  // namespace
}  // namespace net
