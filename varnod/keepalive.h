#pragma once

// The keep-alive task of a tunnel session: pings the relay every period
// (first one period after the start), each ping bounded by pingBound, until
// stop ends or the connection is closed. It logs nothing and returns
// nothing.
//
// A ping that fails for want of its pong (or of a turn on the wire) counts
// against the relay only when the connection was read throughout its bound
// and nothing at all came from the relay: then the relay is taken for gone
// and the connection is abandoned (torn down, no close frame) with the
// ping's failure as the reason. Otherwise the reader was held up, by an
// adbd that takes no data, say, and could not have seen a pong: the pings go
// on, and are judged again once reading resumes.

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
