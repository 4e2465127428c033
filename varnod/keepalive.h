#pragma once

// The keep-alive task of a tunnel session: pings the relay every period
// (first one period after the start), each ping bounded by pingBound, until
// stop ends or the connection is closed. It logs nothing and returns
// nothing.
//
// Unanswered pings are judged by SilenceRule (silence_rule.h) from what the
// connection's socket shows of the link; when it takes the relay for gone,
// the connection is abandoned (torn down, no close frame) with the rule's
// reason around the last ping's failure, and the task ends. A transport that
// shows nothing of its link (no socket beneath it) is never given up this
// way.

#include <memory>

#include "platform/base/context.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/timing.h"

namespace varnod {

void keepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn,
               base::Clock::duration period, base::Clock::duration pingBound);

// The same with the connection's own ping period and ping bound
// (ws::Timing, 20 s and 10 s unless the dial was given others).
void keepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn);

}  // namespace varnod
