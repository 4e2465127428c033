#pragma once

// WebSocket frames as a scripted relay writes and reads them in tests:
// building raw frames (any flags, masked or not, any length form), reading
// and unmasking the frames the relay connection writes, and a relay
// connection over a socket pair with a deterministic key source.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/random.h"
#include "platform/ws/frame_header.h"
#include "platform/ws/relay_conn.h"
#include "tests/support/socket_pair.h"

namespace testsupport::wsframes {

using testsupport::FdConn;

enum class LengthForm { kShortest, k16, k64 };

struct RawFrame {
  int opcode = ws::kOpBinary;
  std::string payload;  // unmasked
  bool fin = true;
  bool rsv1 = false, rsv2 = false, rsv3 = false;
  std::optional<ws::MaskKey> mask;  // masked with this key when set
  LengthForm form = LengthForm::kShortest;
};

RawFrame makeRaw(int opcode, std::string payload, bool fin = true);

// The frame's bytes on the wire.
std::string buildFrame(const RawFrame& raw);
// Shorthands: a final unmasked frame.
std::string frame(int opcode, std::string_view payload, bool fin = true);
// 2-byte status big-endian, then the reason.
std::string closePayload(int status, std::string_view reason = "");

// A frame as read from the wire, its payload unmasked.
struct WireFrame {
  bool fin = false;
  bool rsv1 = false, rsv2 = false, rsv3 = false;
  int opcode = -1;
  bool masked = false;
  ws::MaskKey key{};
  std::string payload;  // unmasked
  std::string wire;     // every byte as it came
};

// Reads one frame from conn.
base::Result<WireFrame> readFrame(FdConn& conn);

// A key source that hands out 0x01 0x02 0x03 ..., continuing across calls,
// so the n-th frame's key is predictable. Thread-safe.
net::RandomSource countingRandom(std::uint8_t first = 1);

// A random source that fails with err.
net::RandomSource failingRandom(base::Error err);

// Bounds that keep tests fast yet never fire by accident on a loaded machine;
// tests of the bounds themselves set short ones.
ws::Timing testTiming();

// A relay connection over one end of a socket pair; the other end is the
// scripted relay, with a read timeout so a broken test ends.
struct RelayPair {
  std::shared_ptr<ws::RelayConn> conn;
  std::unique_ptr<FdConn> peer;
};
RelayPair makeRelayPair(const ws::Timing& timing = testTiming(),
                        net::RandomSource random = countingRandom(), std::string buffered = "");
// The same with both ends' socket buffers as small as the system allows, so
// that a large frame write blocks soon once the peer stops reading.
RelayPair makeSmallBufferRelayPair(const ws::Timing& timing = testTiming());
// A relay connection over loopback TCP, so that it shows its link's state
// (ws::RelayConn::linkState); the peer has a read timeout as above.
RelayPair makeTcpRelayPair(const ws::Timing& timing = testTiming(), bool smallBuffers = false);

// Returns once every frame write that had begun on conn has finished (its
// frame-write lock let go): writes a binary frame "settle" after them and
// reads it at the peer. The peer must have read the earlier frames.
void settleWrites(ws::RelayConn& conn, FdConn& peer);

}  // namespace testsupport::wsframes
