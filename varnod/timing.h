#pragma once

// Every time bound of the daemon in one place, with the values it runs with.
// Tests pass shorter ones.

#include <chrono>

#include "platform/ws/timing.h"

namespace varnod {

struct Timing {
  // The whole opening of the relay connection: resolution, connect, TLS,
  // proxy and the upgrade exchange, redirects included.
  std::chrono::milliseconds relayDial = std::chrono::seconds(15);
  // Resolution and connect of the adbd connection.
  std::chrono::milliseconds adbdDial = std::chrono::seconds(5);

  // The wait before the first attempt's successor, and the value the
  // backoff falls back to after a long attempt.
  std::chrono::milliseconds firstBackoff = std::chrono::seconds(1);
  // The backoff doubles after each wait up to this.
  std::chrono::milliseconds maxBackoff = std::chrono::seconds(30);
  // An attempt that lasted strictly longer than this resets the backoff.
  std::chrono::milliseconds longAttempt = std::chrono::seconds(60);

  // The relay connection's own bounds and the keep-alive's ping period and
  // ping bound.
  ws::Timing relay;
};

}  // namespace varnod
