#pragma once

// A connected TCP socket as a Conn. Reads block in the kernel; writes hand
// the kernel what it takes without blocking and wait in poll() for room, so
// that the count of bytes it has taken is exact between calls (the link
// probe's LinkState rests on it). close() from any thread shuts the socket
// down, which wakes a waiting read or write at once, and the descriptor is
// released only when the last call still inside it has left, so it can never
// be reused under a running call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/abortable.h"
#include "platform/net/conn.h"
#include "platform/net/link_state.h"
#include "platform/net/scatter_read.h"
#include "platform/net/write_more.h"

namespace net {

class TcpConn final : public Conn,
                      public WriteMore,
                      public ScatterRead,
                      public LinkProbe,
                      public Abortable {
 public:
  // Takes fd, a connected blocking stream socket. The addresses name the
  // ends in messages ("read tcp LOCAL->REMOTE: ...").
  TcpConn(int fd, std::string localAddress, std::string remoteAddress);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::IoResult read(std::span<std::uint8_t> buf) override;
  // One recvmsg into both buffers.
  base::IoResult readScatter(std::span<std::uint8_t> first,
                             std::span<std::uint8_t> second) override;
  base::IoResult write(std::span<const std::uint8_t> buf) override;
  // Keeps the piece (up to a bound) for the next write(), which sends it and
  // its own bytes in one system call: a frame handed over in 4 KiB pieces
  // costs one send, not one per piece. Past the bound the pieces go with
  // MSG_MORE, so that the kernel still holds them for the frame's end.
  base::IoResult writeMore(std::span<const std::uint8_t> buf) override;
  base::Error close() override;
  // close() with a zero linger time: the peer gets a reset at once, even
  // behind bytes it is not taking.
  base::Error abort() override;
  // Three ioctls, all known to Linux 3.x; where the kernel (or an emulator)
  // cannot tell unsent bytes apart, every unacknowledged one counts as
  // unsent.
  std::optional<LinkState> linkState() override;

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  // The socket, for inspecting its options; -1 once closed.
  int nativeHandle() const;

 private:
  bool enter();  // false when closed; otherwise the caller must leave()
  void leave();
  base::Error failure(const char* op, int err) const;
  // Sends what writeMore() held, then buf. Under writeMu_.
  base::IoResult send(std::span<const std::uint8_t> buf, int flags);

  const std::string local_;
  const std::string remote_;
  mutable std::mutex mu_;
  int fd_;
  int inFlight_ = 0;  // reads and writes inside a system call on fd_
  bool closed_ = false;

  std::mutex writeMu_;                 // one write at a time; guards pending_
  std::vector<std::uint8_t> pending_;  // writeMore() pieces not yet sent

  // Bytes the kernel has taken, and a count that is odd while a send is
  // inside the kernel: linkState() pairs sent_ with the kernel's queue only
  // when no send ran meanwhile.
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> sending_{0};
  // Bytes read off the socket; with the kernel's unread ones, all that
  // arrived.
  std::atomic<std::uint64_t> received_{0};
};

// "ip:port" of a socket address (IPv6 in brackets, with its zone).
std::string socketAddressText(const void* sockaddr, std::size_t length);

}  // namespace net
