#include "varnod/keepalive.h"

#include <optional>
#include <string>

#include "varnod/silence_rule.h"

namespace varnod {

void keepAlive(const base::Context& stop, std::shared_ptr<ws::RelayConn> conn,
               base::Clock::duration period, base::Clock::duration pingBound) {
  // A periodic timer: ticks at start + k * period however long each ping
  // takes; a tick that falls due during a ping is taken at once afterwards,
  // and any further ones missed meanwhile are dropped.
  if (period <= base::Clock::duration::zero()) return;  // a timer needs a period
  base::Clock::time_point next = base::Clock::now() + period;
  bool due = false;
  SilenceRule rule(period + pingBound);
  for (;;) {
    if (!due) {
      base::Derived tick = base::withDeadline(stop, next);
      tick.ctx.wait();
    }
    if (stop.done()) return;
    next += period;
    {
      const std::optional<net::LinkState> atStart = conn->linkState();
      std::optional<std::uint64_t> frameSent;
      base::Derived pingSig = base::withTimeout(stop, pingBound);
      base::Error failed = conn->ping(pingSig.ctx, &frameSent);
      if (!failed) {
        rule.clear();
      } else {
        // No pong, or no turn on the wire behind a data frame that the
        // transport does not take (which gives up before the bound); or the
        // task was stopped, or the connection is gone (a ping frame cut
        // short has the watchdog tear it down, at once or in a moment), and
        // there is nothing left to do. The link is judged as the ping's
        // whole bound leaves it.
        if (conn->waitClosed(pingSig.ctx) || stop.done()) return;
        const std::optional<net::LinkState> atBound = conn->linkState();
        if (!atStart || !atBound) {
          rule.clear();  // nothing to judge by
        } else if (std::optional<std::string> gone =
                       rule.unanswered({*atStart, *atBound, frameSent})) {
          conn->abandon(base::wrapf(*gone + ": %w", failed));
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
