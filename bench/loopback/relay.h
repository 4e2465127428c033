#pragma once

// The relay's side of the loopback benchmark: a WebSocket server (ws, or
// wss over TLS 1.3) for the daemon, or the same tests over raw TCP/TLS for
// the forwarder that sets the baseline. Sends the relay's frames as fast as
// it can, checks and counts what comes back, answers pings.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback/stream.h"

namespace loopback {

struct RelayResult {
  double secs = 0;
  std::uint64_t frames = 0;       // data frames from the bridge (upload)
  std::vector<double> rttMicros;  // ping-pong: the measured round trips
  int pings = 0;                  // pings the bridge sent
};

class Relay {
 public:
  // websocket: frames (ws/wss) or raw bytes (tcp/tls); tls: null for none.
  Relay(bool websocket, SSL_CTX* tls);
  ~Relay();
  int port() const { return listener_.port; }

  // Takes the bridge's connection: TLS handshake and WebSocket upgrade.
  // False when none came within timeoutMs. request() is the upgrade's head.
  bool acceptBridge(int timeoutMs);
  const std::string& request() const { return request_; }

  // First byte, then n bytes in 32 KiB frames; the clock stops at adbd's
  // 1-byte acknowledgement.
  RelayResult download(std::uint64_t n);
  // First byte, then n bytes from adbd, checked.
  RelayResult upload(std::uint64_t n);
  // warm + n round trips of one byte.
  RelayResult pingPong(int warm, int n);
  // Answers pings for secs seconds; nothing else is sent.
  RelayResult idle(double secs);

 private:
  struct Frame {
    int opcode = 0;
    std::uint8_t* payload = nullptr;  // unmasked, in the read buffer
    std::size_t length = 0;
  };
  // The next frame from the bridge; false at the end of the stream.
  bool readFrame(Frame& f);
  // The next data frame, handling control frames on the way.
  bool readDataFrame(Frame& f);
  bool fill(std::size_t need);  // at least need bytes buffered
  void sendFrame(int opcode, const void* payload, std::size_t n);
  void sendFirstByte();

  const bool websocket_;
  SSL_CTX* const tls_;
  Listener listener_;
  std::unique_ptr<Stream> stream_;
  std::string request_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0, rlen_ = 0;
  std::vector<std::uint8_t> wbuf_;
  int pings_ = 0;
};

}  // namespace loopback
