#pragma once

// The reconnect loop: tunnel sessions one after another for as long as the
// process lives, each followed by a log line on how it ended and a backoff.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "varnod/config.h"
#include "varnod/session.h"
#include "varnod/timing.h"

namespace varnod {

// The wait between attempts: first, then doubled after each wait up to the
// cap (1, 2, 4, 8, 16, 30, 30, ... seconds by default), and back to first
// after an attempt that lasted strictly longer than the long-attempt
// threshold.
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  Backoff(Duration first, Duration cap, Duration longAttempt)
      : first_(first), cap_(cap), longAttempt_(longAttempt), current_(first) {}
  explicit Backoff(const Timing& t) : Backoff(t.firstBackoff, t.maxBackoff, t.longAttempt) {}

  // The wait to take now.
  Duration current() const { return current_; }

  // Takes note of how long the attempt that just ended lasted.
  void attemptLasted(base::Clock::duration lasted) {
    if (lasted > longAttempt_) current_ = first_;
  }

  // After the wait: doubles, up to the cap.
  void grow() {
    if (current_ < cap_) current_ = std::min(current_ * 2, cap_);
  }

 private:
  Duration first_;
  Duration cap_;
  Duration longAttempt_;
  Duration current_;
};

// What the loop runs on; runForever gives it the real ones.
struct LoopHooks {
  // One tunnel session, to its end.
  std::function<base::Error()> attempt;
  // The monotonic clock.
  std::function<base::Clock::time_point()> now;
  // Sleeps for the backoff.
  std::function<void(Backoff::Duration)> sleep;
};

// Runs attempts with hooks: each is followed by "tunnel ended: %v" or
// "tunnel closed cleanly", then "reconnecting in %s" and a sleep. attempts
// limits how many run (0: no limit, the loop never returns).
void runLoop(const LoopHooks& hooks, Backoff backoff, std::uint64_t attempts);

// The daemon's main loop: runOnce with a root signal that never ends, the
// tunnel URL and cfg, again and again, forever.
[[noreturn]] void runForever(const std::string& tunnelURL, const config& cfg,
                             const SessionOptions& opts = {});

}  // namespace varnod
