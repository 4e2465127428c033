#pragma once

// The adbd stand-in of the loopback benchmark: takes one connection from the
// bridge and sinks, sources or echoes the pattern.

#include <atomic>
#include <cstdint>
#include <thread>

#include "bench/loopback/stream.h"

namespace loopback {

// The adbd stand-in: accepts one connection on its own thread.
class Adbd {
 public:
  enum class Mode { kSink, kSource, kEcho };
  Adbd(Mode mode, std::uint64_t n);
  ~Adbd();
  int port() const { return listener_.port; }

 private:
  void serve();
  const Mode mode_;
  const std::uint64_t n_;
  Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace loopback
