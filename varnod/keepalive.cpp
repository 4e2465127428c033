#include "varnod/keepalive.h"

namespace varnod {

void keepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn,
               base::Clock::duration period, base::Clock::duration pingBound) {
  // A periodic timer: ticks at start + k * period however long each ping
  // takes; a tick that falls due during a ping is taken at once afterwards,
  // and any further ones missed meanwhile are dropped.
  if (period <= base::Clock::duration::zero()) return;  // a timer needs a period
  base::Clock::time_point next = base::Clock::now() + period;
  bool due = false;
  for (;;) {
    if (!due) {
      base::Derived tick = base::withDeadline(stop, next);
      tick.ctx.wait();
    }
    if (stop.done()) return;
    next += period;
    {
      const ws::RelayConn::ReadMark before = conn->readMark();
      base::Derived pingSig = base::withTimeout(stop, pingBound);
      base::Error failed = conn->ping(pingSig.ctx);
      if (failed) {
        // No pong, or no turn on the wire behind a data frame that the
        // transport does not take; or the task was stopped, or the
        // connection is gone (a ping frame cut short has the watchdog tear
        // it down, at once or in a moment), and there is nothing left to do.
        // A pong can only have been missed while nothing read the
        // connection: the reader held up by an adbd that takes no data, or
        // between the first byte and the bridge. So the relay counts as gone
        // only when one read waited for it, with nothing arriving, from
        // before the ping until its whole bound had passed; otherwise the
        // pings go on.
        if (conn->waitClosed(pingSig.ctx) || stop.done()) return;
        if (conn->silentSince(before)) {
          conn->abandon(failed);
          return;
        }
      }
    }
    const base::Clock::time_point now = base::Clock::now();
    due = next <= now;
    if (due) next += ((now - next) / period + 1) * period;
  }
}

void keepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn) {
  const ws::Timing& t = conn->timing();
  keepAlive(stop, conn, t.pingPeriod, t.pingBound);
}

}  // namespace varnod
