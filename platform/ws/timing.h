#pragma once

// Every time bound of a relay connection and of its keep-alive in one place,
// with the defaults that the daemon runs with. Tests pass shorter ones.

#include <chrono>

#include "platform/base/context.h"

namespace ws {

struct Timing {
  // A control frame (ping, pong, close) must have been written within this,
  // the wait for the frame-write lock included.
  base::Clock::duration controlFrameBound = std::chrono::seconds(5);
  // After sending its close frame, the closing handshake waits this long for
  // the relay's.
  base::Clock::duration closeWait = std::chrono::seconds(5);
  // After the teardown, the closing handshake waits this long for the
  // connection watchdog to end.
  base::Clock::duration watchdogWait = std::chrono::seconds(15);
  // keepAlive pings this often ...
  base::Clock::duration pingPeriod = std::chrono::seconds(20);
  // ... and gives each ping this long to be answered. Two unanswered in a
  // row, with the link silent from the first's start to the second's bound,
  // have the relay taken for gone (the keep-alive's rule).
  base::Clock::duration pingBound = std::chrono::seconds(10);
  // The TCP connection to the relay (or to its proxy) is given up by the
  // kernel once data it sent has stayed unacknowledged this long
  // (TCP_USER_TIMEOUT): a path that died under data with no ping to judge it
  // (pings not yet due, or none running). Longer than a ping period and its
  // bound, so that the pings speak first where they can, and than what TCP
  // takes to recover from an outage of a few seconds; zero leaves the
  // system's own (many minutes).
  std::chrono::milliseconds tcpUserTimeout = std::chrono::seconds(45);
};

}  // namespace ws
