#include "platform/net/tcp_conn.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/errno_text.h"
#include "platform/net/tcp.h"

namespace net {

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

base::IoResult TcpConn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (!enter()) return {0, failure("read", 0)};
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  leave();
  if (n > 0) return {static_cast<std::size_t>(n), {}};
  if (n == 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (!closed_) return {0, base::kEOF};
  }
  return {0, failure("read", err)};
}

base::IoResult TcpConn::write(std::span<const std::uint8_t> buf) {
  if (!enter()) return {0, failure("write", 0)};
  std::size_t done = 0;
  int err = 0;
  while (done < buf.size()) {
    // MSG_NOSIGNAL: a peer that has gone makes this an EPIPE error, never a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  leave();
  if (done == buf.size()) return {done, {}};
  return {done, failure("write", err)};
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
