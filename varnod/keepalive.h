#pragma once

// The keep-alive task of a tunnel session: pings the relay every period
// (first one period after the start), each ping bounded by pingBound, until
// stop ends or a ping fails. It logs nothing, returns nothing and never
// closes the connection itself.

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
