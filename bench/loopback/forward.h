#pragma once

// The baseline bridge: what the daemon does, without WebSocket. Dials the
// relay over raw TCP or TLS, waits for the first byte, dials adbd, then
// copies both ways in 32 KiB reads and writes on one thread, as a plain
// socket relay does. Runs in a process of its own (the benchmark's own
// executable, "forward" mode), so that its CPU and memory are measured as
// the daemon's are.

#include <string>

namespace loopback {

int forwardMain(bool tls, int relayPort, int adbdPort, const std::string& caFile);

}  // namespace loopback
