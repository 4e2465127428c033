#include "varnod/reconnect.h"

#include <cstdlib>
#include <thread>

#include "varnod/log.h"

namespace varnod {

void runLoop(const LoopHooks& hooks, Backoff backoff, std::uint64_t attempts) {
  for (std::uint64_t done = 0; attempts == 0 || done < attempts; ++done) {
    const base::Clock::time_point start = hooks.now();
    if (base::Error err = hooks.attempt()) {
      logLine("tunnel ended: %v", err);
    } else {
      logLine("tunnel closed cleanly");
    }
    // Measured once the outcome line is out: writing it counts towards the
    // attempt.
    backoff.attemptLasted(hooks.now() - start);
    logLine("reconnecting in %s", backoff.current());
    hooks.sleep(backoff.current());
    backoff.grow();
  }
}

void runForever(const std::string& tunnelURL, const config& cfg, const SessionOptions& opts) {
  // Never cancelled and without deadline: nothing from outside ends a
  // session.
  const base::Context root = base::Context::background();
  LoopHooks hooks{
      .attempt = [&] { return runOnce(root, tunnelURL, cfg, opts); },
      .now = [] { return base::Clock::now(); },
      .sleep = [](Backoff::Duration d) { std::this_thread::sleep_for(d); },
  };
  runLoop(hooks, Backoff(opts.timing), 0);
  std::abort();  // runLoop without a limit never returns
}

}  // namespace varnod
