#pragma once

// A net::Conn over a socket descriptor, for tests that need real byte
// streams: a connected AF_UNIX pair (one end for the code under test, the
// other for a scripted peer), or a loopback TCP connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/tcp_conn.h"

namespace testsupport {

class FdConn : public net::Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;  // releases the descriptor
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  // read: kEOF at the end of the stream; kClosed after close().
  base::IoResult read(std::span<std::uint8_t> buf) override;
  // write: MSG_NOSIGNAL, so a gone peer is an error, not SIGPIPE.
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  // Shuts the socket down both ways (waking a blocked read or write); the
  // descriptor stays until destruction.
  base::Error close() override;

  // Conveniences for scripted peers.
  base::Error writeAll(std::string_view bytes);
  // Reads exactly n bytes (kEOF / kUnexpectedEOF / a timeout error).
  base::Result<std::string> readExactly(std::size_t n);
  // Reads until the stream ends; the bytes read before it.
  base::Result<std::string> readToEOF();
  // Half-close: the other end reads end-of-stream; this end can still read.
  void shutdownWrite();
  // A read that waits longer than this fails, so a broken test ends instead
  // of hanging.
  void setReadTimeout(std::chrono::milliseconds timeout);
  // Makes the kernel's send and receive buffers small, so that a writer
  // blocks soon when nobody reads.
  void setSmallBuffers();
  // True when a read would not block (bytes or end-of-stream are there).
  bool readable();

  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

struct SocketPair {
  std::unique_ptr<FdConn> a;
  std::unique_ptr<FdConn> b;
};

// A connected AF_UNIX stream pair.
SocketPair makeSocketPair();

// A loopback TCP connection: the daemon's own TCP connection class on one
// end (it shows its link's state), a scripted peer on the other, with a read
// timeout so that a broken test ends. smallBuffers makes both ends' socket
// buffers as small as the system allows.
struct TcpPair {
  std::unique_ptr<net::TcpConn> a;
  std::unique_ptr<FdConn> b;
};
TcpPair makeTcpPair(bool smallBuffers = false);

// A TCP connection to 127.0.0.1:port.
base::Result<std::unique_ptr<FdConn>> connectLoopback(std::uint16_t port);

std::span<const std::uint8_t> bytesOf(std::string_view s);

}  // namespace testsupport
