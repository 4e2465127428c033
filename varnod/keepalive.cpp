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
      base::Derived pingSig = base::withTimeout(stop, pingBound);
      if (conn->ping(pingSig.ctx)) return;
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
