#include "platform/net/tcp_conn.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/net/errno_text.h"
#include "platform/net/tcp.h"

namespace net {

namespace {
// What writeMore() holds for the next write() at most: a 32 KiB frame's
// pieces, with room to spare.
constexpr std::size_t kMaxPending = 64 * 1024;
// How often linkState() asks again when a send ran while it asked. A send
// is one non-blocking system call, so a second try nearly always finds
// none.
constexpr int kProbeTries = 16;
// How long a write waits before it tries again when the socket has room but
// the kernel would not take bytes (it is short of memory for all sockets).
constexpr int kMemoryWaitMs = 20;
}  // namespace

TcpConn::TcpConn(int fd, std::string localAddress, std::string remoteAddress)
    : local_(std::move(localAddress)), remote_(std::move(remoteAddress)), fd_(fd) {}

TcpConn::~TcpConn() {
  // No call can be inside any more: whoever destroys the connection owns it.
  if (fd_ >= 0) ::close(fd_);
}

int TcpConn::nativeHandle() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_ ? -1 : fd_;
}

bool TcpConn::enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void TcpConn::leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (--inFlight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error TcpConn::failure(const char* op, int err) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    // After close() the socket reports whatever shutdown left behind (EOF,
    // EPIPE); the caller's truth is that the connection was closed.
    if (closed_) err = 0;
  }
  std::string text = std::string(op) + " tcp " + local_ + "->" + remote_;
  if (err == 0) return base::wrap(base::kClosed, text);
  return base::newError(text + ": " + errnoText(err));
}

base::IoResult TcpConn::read(std::span<std::uint8_t> buf) { return readScatter(buf, {}); }

base::IoResult TcpConn::readScatter(std::span<std::uint8_t> first, std::span<std::uint8_t> second) {
  if (first.empty()) return {};
  if (!enter()) return {0, failure("read", 0)};
  iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = second.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  leave();
  if (n > 0) {
    received_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return {static_cast<std::size_t>(n), {}};
  }
  if (n == 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (!closed_) return {0, base::kEOF};
  }
  return {0, failure("read", err)};
}

base::IoResult TcpConn::write(std::span<const std::uint8_t> buf) {
  std::lock_guard<std::mutex> g(writeMu_);
  return send(buf, 0);
}

base::IoResult TcpConn::writeMore(std::span<const std::uint8_t> buf) {
  std::lock_guard<std::mutex> g(writeMu_);
  if (pending_.size() + buf.size() > kMaxPending) return send(buf, MSG_MORE);
  bool closed;
  {
    std::lock_guard<std::mutex> c(mu_);
    closed = closed_;
  }
  // After close() a piece fails like any write, not only at the unit's end.
  if (closed) {
    pending_.clear();
    return {0, failure("write", 0)};
  }
  pending_.insert(pending_.end(), buf.begin(), buf.end());
  return {buf.size(), {}};
}

base::IoResult TcpConn::send(std::span<const std::uint8_t> buf, int flags) {
  const std::size_t held = pending_.size();
  const std::size_t total = held + buf.size();
  if (!enter()) {
    pending_.clear();
    return {0, failure("write", 0)};
  }
  std::size_t done = 0;
  int err = 0;
  bool roomUnusable = false;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    if (done < held) iov[count++] = {pending_.data() + done, held - done};
    const std::size_t fromBuf = done < held ? 0 : done - held;
    if (fromBuf < buf.size()) {
      iov[count++] = {const_cast<std::uint8_t*>(buf.data()) + fromBuf, buf.size() - fromBuf};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a peer that has gone makes this an EPIPE error, never a
    // SIGPIPE that would end the process. MSG_DONTWAIT: the kernel takes what
    // fits and the wait for room is ours (below), so sent_ never lags behind
    // what the kernel holds while a write waits.
    sending_.fetch_add(1);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    const int sendErr = errno;
    if (n > 0) sent_.fetch_add(static_cast<std::uint64_t>(n));
    sending_.fetch_add(1);
    if (n < 0) {
      if (sendErr == EINTR) continue;
      if (sendErr == EAGAIN || sendErr == EWOULDBLOCK) {
        // Woken by room, by the peer's end or error, and by close()'s
        // shutdown; the next send tells which. Room that the send then
        // cannot use (the kernel short of memory for all its sockets) is
        // waited out a little at a time, as a blocking send would, rather
        // than asked for again at once.
        pollfd p{fd_, static_cast<short>(roomUnusable ? 0 : POLLOUT), 0};
        const int woke = ::poll(&p, 1, roomUnusable ? kMemoryWaitMs : -1);
        if (woke < 0 && errno != EINTR) {
          err = errno;
          break;
        }
        roomUnusable = woke > 0 && (p.revents & POLLOUT) != 0;
        continue;
      }
      err = sendErr;
      break;
    }
    roomUnusable = false;
    done += static_cast<std::size_t>(n);
  }
  leave();
  pending_.clear();
  if (done == total) return {buf.size(), {}};
  return {done > held ? done - held : 0, failure("write", err)};
}

std::optional<LinkState> TcpConn::linkState() {
  if (!enter()) return std::nullopt;
  std::optional<LinkState> state;
  for (int attempt = 0; attempt < kProbeTries && !state; ++attempt) {
    if (attempt > 0) std::this_thread::yield();
    const std::uint64_t before = sending_.load();
    if (before % 2 != 0) continue;
    const std::uint64_t sent = sent_.load();
    // Unacknowledged bytes (write_seq - snd_una), the unsent ones among them
    // (write_seq - snd_nxt, Linux 2.6.38 on), and unread ones.
    int queued = 0;
    int unsent = 0;
    int unread = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || ::ioctl(fd_, SIOCINQ, &unread) != 0 || queued < 0 ||
        unread < 0 || static_cast<std::uint64_t>(queued) > sent) {
      break;
    }
    if (::ioctl(fd_, SIOCOUTQNSD, &unsent) != 0 || unsent < 0 || unsent > queued) unsent = queued;
    if (sending_.load() != before) continue;
    LinkState s;
    s.sent = sent;
    s.acked = sent - static_cast<std::uint64_t>(queued);
    s.unsent = static_cast<std::uint64_t>(unsent);
    s.unread = static_cast<std::uint64_t>(unread);
    // A read racing this may have taken bytes that received_ does not count
    // yet; the next look counts them.
    s.arrived = received_.load(std::memory_order_relaxed) + s.unread;
    state = s;
  }
  leave();
  return state;
}

base::Error TcpConn::abort() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!closed_) {
      // Takes effect when the descriptor is released, right away or once
      // the last call inside it has been woken.
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  return close();
}

base::Error TcpConn::close() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return base::kClosed;
  closed_ = true;
  // Wakes a recv or send blocked on another thread; the descriptor itself
  // stays valid until the last of them has left.
  ::shutdown(fd_, SHUT_RDWR);
  if (inFlight_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

std::string socketAddressText(const void* sa, std::size_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(static_cast<const sockaddr*>(sa), static_cast<socklen_t>(length), host,
                    sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return joinHostPort(host, port);
}

}  // namespace net
