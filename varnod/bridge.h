#pragma once

// The two-way copy between the relay's stream view and the adbd connection,
// the last step of a tunnel session.

#include <cstddef>
#include <functional>

#include "platform/base/context.h"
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
//
// When relayGone ends (the relay connection beneath streamView is torn down)
// adbd is closed at once, so that the bridge ends even while adbd takes or
// gives nothing; with a reset where it can be (net::Abortable) when
// relayAbandoned says the relay was given up. A copy that then fails on adbd
// does not decide the result when the other copy ended on the relay's side.
base::Error bridge(net::Conn& streamView, net::Conn& adbd,
                   const base::Context& relayGone = base::Context::background(),
                   const std::function<bool()>& relayAbandoned = {});

}  // namespace varnod
