/*
 * Builds WebSocket frames byte by byte from a RawFrame, for the scripted peer to write, and reads
 * frames back from an FdConn. Reading parses the header, extended length and key, unmasks the
 * payload and keeps every raw byte in wire. The file also supplies key sources for
 * ws::ConnOptions: a counting one whose state every copy shares, and one that always fails. It
 * provides fast test timing and RelayPair factories that wrap one end of a socket or TCP pair in
 * ws::RelayConn and leave the other end as the peer. settleWrites depends on readFrame seeing its
 * marker frame after the earlier writes.
 */
#include "tests/support/ws_frames.h"

#include <mutex>

#include <gtest/gtest.h>

#include "platform/ws/mask.h"

namespace testsupport::wsframes {

std::string buildFrame(const RawFrame& raw) {
  std::string out;
  // FIN and RSV1-3 take the top four bits and the opcode is cut to the low four, so fin with
  // opcode 2 gives 0x82.
  out.push_back(static_cast<char>((raw.fin ? 0x80 : 0) | (raw.rsv1 ? 0x40 : 0) |
                                  (raw.rsv2 ? 0x20 : 0) | (raw.rsv3 ? 0x10 : 0) |
                                  (raw.opcode & 0x0F)));
  const std::uint8_t maskBit = raw.mask ? 0x80 : 0;
  const std::uint64_t len = raw.payload.size();
  LengthForm form = raw.form;
  // kShortest picks the smallest form that fits: 125 stays in the second byte, 126 to 65535 takes
  // k16, and anything larger takes k64. An explicit k16 or k64 is kept even when a shorter form
  // would fit, so tests can send non-minimal lengths.
  if (form == LengthForm::kShortest) {
    form = len <= 125 ? LengthForm::kShortest : len <= 0xFFFF ? LengthForm::k16 : LengthForm::k64;
  }
  switch (form) {
    case LengthForm::kShortest:
      out.push_back(static_cast<char>(maskBit | len));
      break;
    case LengthForm::k16:
      out.push_back(static_cast<char>(maskBit | 126));
      // 16-bit length, big-endian after the 126 marker: a length of 300 gives the bytes 0x01 0x2C.
      out.push_back(static_cast<char>(len >> 8));
      out.push_back(static_cast<char>(len));
      break;
    case LengthForm::k64:
      out.push_back(static_cast<char>(maskBit | 127));
      // Eight length bytes, most significant first, after the 127 marker.
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
      break;
  }
  // Masks a copy so raw keeps its unmasked payload; the four key bytes go on the wire before the
  // payload.
  std::string payload = raw.payload;
  if (raw.mask) {
    out.append(reinterpret_cast<const char*>(raw.mask->data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // The key index restarts at 0 for each frame, so payload byte 5 is XORed with key byte 1.
      payload[i] = static_cast<char>(payload[i] ^ (*raw.mask)[i % 4]);
    }
  }
  return out + payload;
}

RawFrame makeRaw(int opcode, std::string payload, bool fin) {
  RawFrame raw;
  raw.opcode = opcode;
  raw.payload = std::move(payload);
  raw.fin = fin;
  return raw;
}

std::string frame(int opcode, std::string_view payload, bool fin) {
  return buildFrame(makeRaw(opcode, std::string(payload), fin));
}

std::string closePayload(int status, std::string_view reason) {
  std::string out;
  // Big-endian status: 1000 gives 0x03 0xE8; an empty reason leaves a two-byte payload.
  out.push_back(static_cast<char>((status >> 8) & 0xFF));
  out.push_back(static_cast<char>(status & 0xFF));
  out.append(reason);
  return out;
}

base::Result<WireFrame> readFrame(FdConn& conn) {
  WireFrame f;
  // Reads the parts in wire order: head, extended length, key, payload. A failed read returns its
  // error at once, so wire then holds only what was read before it.
  auto head = conn.readExactly(2);
  if (!head.ok()) return head.error();
  f.wire = head.value();
  const auto b0 = static_cast<std::uint8_t>(f.wire[0]);
  const auto b1 = static_cast<std::uint8_t>(f.wire[1]);
  f.fin = b0 & 0x80;
  f.rsv1 = b0 & 0x40;
  f.rsv2 = b0 & 0x20;
  f.rsv3 = b0 & 0x10;
  f.opcode = b0 & 0x0F;
  f.masked = b1 & 0x80;
  std::uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    auto ext = conn.readExactly(len == 126 ? 2 : 8);
    if (!ext.ok()) return ext.error();
    f.wire += ext.value();
    len = 0;
    // Folds the extension big-endian: 0x01 0x2C gives 300, and eight bytes fill all 64 bits.
    for (char c : ext.value()) len = (len << 8) | static_cast<std::uint8_t>(c);
  }
  if (f.masked) {
    auto key = conn.readExactly(4);
    if (!key.ok()) return key.error();
    f.wire += key.value();
    for (int i = 0; i < 4; ++i) f.key[i] = static_cast<std::uint8_t>(key.value()[i]);
  }
  auto payload = conn.readExactly(len);
  if (!payload.ok()) return payload.error();
  f.wire += payload.value();
  f.payload = payload.value();
  if (f.masked) {
    auto* p = reinterpret_cast<std::uint8_t*>(f.payload.data());
    // The same pointer is source and destination, so the frame's key is applied to the payload in
    // place.
    ws::maskCopy(p, p, f.payload.size(), f.key, 0);
  }
  return f;
}

net::RandomSource countingRandom(std::uint8_t first) {
  struct State {
    std::mutex mu;
    std::uint8_t next;
  };
  // Every copy of the returned function holds this shared state, so copies continue one sequence.
  // The mutex serialises concurrent calls, and next wraps from 255 to 0.
  auto state = std::make_shared<State>();
  state->next = first;
  return [state](std::span<std::uint8_t> buf) {
    std::lock_guard<std::mutex> g(state->mu);
    for (auto& b : buf) b = state->next++;
    // An empty Error reports success; with first = 1 the first 4-byte key is 01 02 03 04 and the
    // next is 05 06 07 08.
    return base::Error();
  };
}

net::RandomSource failingRandom(base::Error err) {
  // Every call returns err and leaves buf untouched.
  return [err](std::span<std::uint8_t>) { return err; };
}

ws::Timing testTiming() {
  ws::Timing t;
  t.controlFrameBound = std::chrono::seconds(5);
  t.closeWait = std::chrono::seconds(5);
  t.watchdogWait = std::chrono::seconds(10);
  t.pingPeriod = std::chrono::milliseconds(20);
  t.pingBound = std::chrono::seconds(5);
  return t;
}

namespace {
RelayPair relayPairOver(SocketPair sp, const ws::Timing& timing, net::RandomSource random,
                        std::string buffered) {
  // The peer's reads give up after 20 seconds, so a test whose relay never writes fails instead of
  // hanging.
  sp.b->setReadTimeout(std::chrono::seconds(20));
  ws::ConnOptions opts;
  opts.random = std::move(random);
  opts.timing = timing;
  return {ws::RelayConn::make(std::move(sp.a), std::move(buffered), opts), std::move(sp.b)};
}
}  // namespace

RelayPair makeRelayPair(const ws::Timing& timing, net::RandomSource random, std::string buffered) {
  return relayPairOver(makeSocketPair(), timing, std::move(random), std::move(buffered));
}

RelayPair makeSmallBufferRelayPair(const ws::Timing& timing) {
  SocketPair sp = makeSocketPair();
  sp.a->setSmallBuffers();
  sp.b->setSmallBuffers();
  return relayPairOver(std::move(sp), timing, countingRandom(), "");
}

RelayPair makeTcpRelayPair(const ws::Timing& timing, bool smallBuffers) {
  TcpPair tp = makeTcpPair(smallBuffers);
  ws::ConnOptions opts;
  opts.random = countingRandom();
  opts.timing = timing;
  // Builds the connection directly instead of through relayPairOver: countingRandom always
  // supplies the keys, and no bytes are buffered.
  return {ws::RelayConn::make(std::move(tp.a), "", opts), std::move(tp.b)};
}

void settleWrites(ws::RelayConn& conn, FdConn& peer) {
  static const std::string marker = "settle";
  // The marker goes through the same frame-write path, so its arrival at the peer shows that the
  // writes begun earlier have finished. An ASSERT here returns only from this helper, not from the
  // calling test.
  base::IoResult w = conn.writeFrame(ws::kOpBinary, bytesOf(marker), base::Context::background());
  ASSERT_FALSE(w.err) << w.err.message();
  auto f = readFrame(peer);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f.value().payload, marker);
}

}  // namespace testsupport::wsframes
