#pragma once

// Closes a connection when a signal ends, until released, so that a blocked
// read or write on it ends at once. The callback may run on another thread;
// release() waits for a running one, so the connection outlives it.

#include <atomic>

#include "platform/base/context.h"
#include "platform/net/conn.h"

namespace net {

class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, Conn& conn)
      : reg_(ctx.onDone([this, &conn] {
          fired_.store(true, std::memory_order_release);
          (void)conn.close();
        })) {}

  // Stops watching; true when the signal ended first and conn was closed.
  bool release() {
    reg_.reset();
    return fired_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<bool> fired_{false};  // declared before reg_: the callback may run in reg_'s init
  base::Registration reg_;
};

}  // namespace net
