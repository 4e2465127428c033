#pragma once

// One tunnel session: dial the relay, wait for the desktop peer's first
// byte, dial adbd, hand it that byte and bridge the two until either ends.

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/event.h"
#include "platform/ws/dial.h"
#include "varnod/config.h"
#include "varnod/timing.h"

namespace varnod {

struct SessionOptions {
  // The session's bounds; timing.relay is what the relay connection and the
  // keep-alive run with.
  Timing timing;
  // Trust store, proxy settings and random source of the relay dial; the
  // defaults are the device's. Its connection timing is replaced by
  // timing.relay.
  ws::DialOptions dial;
  // When given, set once the session's keep-alive task has ended, which may
  // be a moment after runOnce has returned, or when the relay dial failed and
  // none was started (tests).
  std::shared_ptr<base::Event> keepAliveEnded;
};

// Runs one tunnel session to its end and returns how it ended: no error for
// a clean end of the bridge, else the error, wrapped in the name of the step
// that failed ("relay dial: ", "waiting for peer: ", "dial adbd ...: ",
// "write to adbd: ") or, from the bridge, unchanged; a relay that the
// keep-alive found silent ends it with "relay stopped answering pings: %w"
// around the failed ping's error, whatever the step. caller is the parent of
// the session's signals; only the relay dial has a deadline (timing.relayDial)
// and the adbd dial a bound of its own (timing.adbdDial). Logs the session's
// progress, never its error, and returns only once everything it opened is
// closed (the keep-alive task may take a moment longer to end).
base::Error runOnce(const base::Context& caller, const std::string& tunnelURL, const config& cfg,
                    const SessionOptions& opts = {});

}  // namespace varnod
