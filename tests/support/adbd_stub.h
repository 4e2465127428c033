#pragma once

// A stand-in for the device's adbd: a TCP listener on 127.0.0.1 that keeps
// what each connection sends, can answer (or echo), and tells when the
// daemon ends its side.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/proxy_servers.h"

namespace testsupport {

// One connection from the daemon, from adbd's side.
class AdbdConnection {
 public:
  AdbdConnection(int fd, bool echo);
  ~AdbdConnection();
  AdbdConnection(const AdbdConnection&) = delete;
  AdbdConnection& operator=(const AdbdConnection&) = delete;

  // Everything received so far.
  std::string received() const;
  // True once at least n bytes came; false when the connection ended or the
  // time passed first.
  bool waitForBytes(std::size_t n, std::chrono::milliseconds timeout);
  // True once the daemon's side has ended (or the connection failed).
  bool waitForEnd(std::chrono::milliseconds timeout);
  bool ended() const;

  // False once the connection is gone.
  bool send(std::string_view bytes);
  // Ends adbd's side in the orderly way; the daemon reads end-of-stream.
  void closeWrite();

  // Stops reading, as an adbd busy with slow storage: the chunk being read
  // (if any) is taken, and what comes after it waits in the socket buffers
  // until resumeReading(). The daemon's end of the connection, or stop(),
  // still ends it.
  void pauseReading();
  void resumeReading();
  // Fixes the socket's receive buffer at about bytes (the kernel's own
  // accounting on top), so that it no longer grows with the traffic: what
  // adbd holds unread while paused is then small whatever the host allows.
  bool limitReceiveBuffer(int bytes);

  // The reader: runs on the connection's own thread. Not for tests.
  void serve();

 private:
  bool waitResumed();

  const int fd_;
  const bool echo_;
  std::mutex writeMu_;
  bool gone_ = false;  // under writeMu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool ended_ = false;
  bool paused_ = false;
  const int resumed_;  // an eventfd, readable once reading is to go on
};

class AdbdStub {
 public:
  // echo: every byte received is sent straight back.
  explicit AdbdStub(bool echo = false);
  ~AdbdStub();
  AdbdStub(const AdbdStub&) = delete;
  AdbdStub& operator=(const AdbdStub&) = delete;

  std::string address() const { return server_->address(); }
  // Connections accepted so far.
  int connections() const;
  // The next connection, or null when none came within timeout.
  std::shared_ptr<AdbdConnection> accept(std::chrono::milliseconds timeout);
  void stop() { server_->stop(); }

 private:
  const bool echo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::deque<std::shared_ptr<AdbdConnection>> pending_;
  std::unique_ptr<proxies::LoopbackServer> server_;
};

// An address on 127.0.0.1 where nothing listens (a port that was free a
// moment ago).
std::string refusingAddress();

}  // namespace testsupport
