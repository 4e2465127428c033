#pragma once

// The two-way copy between the relay's stream view and the adbd connection,
// the last step of a tunnel session.

#include <cstddef>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace varnod {

// Bytes asked for by each read of a copy, and so the largest chunk that one
// write (one relay message) carries.
inline constexpr std::size_t kBridgeChunkSize = 32768;

// Copies bytes both ways between streamView and adbd until either direction
// ends, then closes streamView, then adbd, and waits until the other
// direction has stopped too, so that no copy touches either connection once
// this returns. Returns no error when the direction that ended first ended
// cleanly (end-of-stream, or an error that isExpectedClose accepts);
// otherwise that direction's error, unchanged. Blocks without a time limit.
base::Error bridge(net::Conn& streamView, net::Conn& adbd);

}  // namespace varnod
