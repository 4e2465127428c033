// The frames this side writes, byte for byte, with a deterministic key
// source: the n-th frame's key is 4n-3, 4n-2, 4n-1, 4n.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"
#include "tests/support/socket_pair.h"
#include "tests/support/ws_frames.h"

namespace ws {
namespace {

using namespace testsupport::wsframes;
using testsupport::bytesOf;

// Formats bytes as space-separated lowercase hex pairs, so a failed comparison of two wire images
// shows which byte differs; "\x82\x81" becomes "82 81".
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Builds a byte string from ints, each narrowed to char, so values above 127 such as 0x82 can be
// written in a list.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(FrameWriter, OneByteBinaryFrameIsSevenBytes) {
  RelayPair p = makeRelayPair();
  base::IoResult r = p.conn->writeFrame(kOpBinary, bytesOf("A"), base::Context::background());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1u);
  auto wire = p.peer->readExactly(7);
  ASSERT_TRUE(wire.ok());
  // 0x82 is the final bit with the binary opcode, and 0x81 is the mask bit with length 1. Then
  // come the first key 1 2 3 4 and 'A' masked with key byte 1, for 2 + 4 + 1 = 7 bytes.
  EXPECT_EQ(hex(wire.value()), hex(bytes({0x82, 0x81, 1, 2, 3, 4, 'A' ^ 1})));
}

TEST(FrameWriter, EmptyBinaryFrameIsHeaderAndKey) {
  RelayPair p = makeRelayPair();
  ASSERT_FALSE(p.conn->writeFrame(kOpBinary, {}, base::Context::background()).err);
  auto wire = p.peer->readExactly(6);
  ASSERT_TRUE(wire.ok());
  // Length 0 still carries the mask bit (0x80) and a full key, so an empty frame is 6 bytes.
  EXPECT_EQ(hex(wire.value()), hex(bytes({0x82, 0x80, 1, 2, 3, 4})));
}

// The length in its shortest form, from byte 1 on, before the key.
TEST(FrameWriter, ShortestLengthForm) {
  struct Case {
    std::size_t size;
    std::string lengthBytes;
  };
  // 125 fits the 7-bit field: 0x80|125 = 0xFD. 126 needs the 16-bit form: 0x80|126 = 0xFE, then
  // big-endian 0x007E. 65536 is past 16 bits: 0x80|127 = 0xFF, then eight big-endian bytes for
  // 0x10000.
  const Case cases[] = {
      {125, bytes({0xFD})},
      {126, bytes({0xFE, 0x00, 0x7E})},
      {32768, bytes({0xFE, 0x80, 0x00})},
      {65535, bytes({0xFE, 0xFF, 0xFF})},
      {65536, bytes({0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RelayPair p = makeRelayPair();
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const std::string copy = payload;
    // The write runs on another thread while the peer reads the frame, so a large frame can drain
    // through the socket as it is written.
    auto writer = std::async(std::launch::async, [&] {
      return p.conn->writeFrame(kOpBinary, bytesOf(payload), base::Context::background());
    });
    auto f = readFrame(*p.peer);
    ASSERT_TRUE(f.ok()) << f.error().message();
    base::IoResult r = writer.get();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, c.size);
    EXPECT_EQ(hex(f.value().wire.substr(1, c.lengthBytes.size())), hex(c.lengthBytes));
    EXPECT_TRUE(f.value().fin);
    EXPECT_EQ(f.value().opcode, kOpBinary);
    EXPECT_TRUE(f.value().masked);
    EXPECT_TRUE(f.value().payload == copy) << "unmasked payload differs";
    // Masking must not touch the caller's span: payload is compared with its copy after the write.
    EXPECT_TRUE(payload == copy) << "the caller's bytes were changed";
  }
}

TEST(FrameWriter, EveryFrameHasItsOwnKey) {
  RelayPair p = makeRelayPair();
  const std::string payload = "same bytes";
  ASSERT_FALSE(p.conn->writeFrame(kOpBinary, bytesOf(payload), {}).err);
  ASSERT_FALSE(p.conn->writeFrame(kOpBinary, bytesOf(payload), {}).err);
  auto a = readFrame(*p.peer);
  auto b = readFrame(*p.peer);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().key, (MaskKey{1, 2, 3, 4}));
  EXPECT_EQ(b.value().key, (MaskKey{5, 6, 7, 8}));
  // From byte 6 on is the masked payload, after 2 header bytes and 4 key bytes for this 10-byte
  // payload. The two keys make the same bytes differ on the wire.
  EXPECT_NE(a.value().wire.substr(6), b.value().wire.substr(6));
  EXPECT_EQ(a.value().payload, payload);
  EXPECT_EQ(b.value().payload, payload);
  EXPECT_EQ(payload, "same bytes");
}

// Records how the frame reached the transport.
class RecordingConn : public net::Conn {
 public:
  // Reads always report EOF; only the writes matter here.
  base::IoResult read(std::span<std::uint8_t>) override { return {0, base::kEOF}; }
  // Records each write call's size, so the test sees how a frame was split into transport writes.
  // The mutex guards the recorded state between write and sizes().
  base::IoResult write(std::span<const std::uint8_t> buf) override {
    std::lock_guard<std::mutex> g(mu_);
    sizes_.push_back(buf.size());
    data_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), {}};
  }
  base::Error close() override { return {}; }
  // Returns a copy taken under the lock.
  std::vector<std::size_t> sizes() {
    std::lock_guard<std::mutex> g(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::string data_;
};

// Frames are assembled in the 4096-byte write buffer: passed on whenever it
// is full and once at the end; a frame that fits goes in one piece.
TEST(FrameWriter, AssembledInTheWriteBuffer) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> writes;
  };
  // 100000 bytes take the 64-bit length form: 2 + 8 header bytes and 4 key bytes make 14, for
  // 100014 in all. 24 full buffers carry 98304, which leaves 1710 for the final flush.
  std::vector<std::size_t> big(24, 4096);
  big.push_back(100000 + 14 - 24 * 4096);
  // 4089 + 8 = 4097 bytes: one full buffer, then 1 byte at the end.
  const Case cases[] = {
      {1, {7}},
      {4088, {4096}},  // 4 + 4 header bytes: fills the buffer exactly
      {4089, {4096, 1}},
      {100000, big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto rec = std::make_unique<RecordingConn>();
    RecordingConn* recPtr = rec.get();
    ConnOptions opts;
    opts.random = countingRandom();
    auto conn = RelayConn::make(std::move(rec), "", opts);
    std::string payload(c.payload, 'x');
    ASSERT_FALSE(conn->writeFrame(kOpBinary, bytesOf(payload), {}).err);
    EXPECT_EQ(recPtr->sizes(), c.writes);
  }
}

TEST(FrameWriter, RandomSourceFailure) {
  base::Error boom = base::newError("no entropy");
  RelayPair p = makeRelayPair(testTiming(), failingRandom(boom));
  // The key source's error comes back wrapped but is still matched by base::is. The stream view
  // adds its own wrapper and reports 0 bytes written.
  base::IoResult r = p.conn->writeFrame(kOpBinary, bytesOf("x"), {});
  EXPECT_EQ(r.err.message(), "failed to write frame: failed to generate masking key: no entropy");
  EXPECT_TRUE(base::is(r.err, boom));

  StreamView view(base::Context::background(), p.conn);
  base::IoResult w = view.write(bytesOf("x"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(
      w.err.message(),
      "failed to write msg: failed to write frame: failed to generate masking key: no entropy");
}

// Each stream-view write is one binary message in one frame.
TEST(FrameWriter, StreamViewWriteIsOneFrame) {
  RelayPair p = makeRelayPair();
  StreamView view(base::Context::background(), p.conn);
  base::IoResult r = view.write(bytesOf("A"));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  ASSERT_FALSE(view.write(bytesOf("BC")).err);
  // Two frames back to back: 7 bytes for "A" with key 1 2 3 4, then 8 bytes for "BC" with the next
  // key 5 6 7 8.
  auto wire = p.peer->readExactly(7 + 8);
  ASSERT_TRUE(wire.ok());
  EXPECT_EQ(
      hex(wire.value()),
      hex(bytes({0x82, 0x81, 1, 2, 3, 4, 'A' ^ 1, 0x82, 0x82, 5, 6, 7, 8, 'B' ^ 5, 'C' ^ 6})));
}

}  // namespace
}  // namespace ws
