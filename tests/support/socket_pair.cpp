/*
 * Wraps socket descriptors as net::Conn objects for tests, and builds connected pairs over AF_UNIX
 * or loopback TCP. FdConn turns recv and send results into IoResult values, with kEOF for end of
 * stream, kClosed once close has run and a timeout error from SO_RCVTIMEO. close only shuts the
 * socket down, so threads blocked on it wake while the descriptor number stays valid until the
 * destructor.
 */
#include "tests/support/socket_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
// Reads errno when called, so it must come right after the failing call.
base::Error errnoError(const char* op) {
  return base::newError(std::string(op) + ": " + std::strerror(errno));
}
}  // namespace

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

FdConn::FdConn(int fd) : fd_(fd) {}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

base::IoResult FdConn::read(std::span<std::uint8_t> buf) {
  // close shuts the socket down, so a blocked recv returns 0; checking closed_ again turns that
  // into kClosed rather than kEOF.
  if (closed_.load()) return {0, base::kClosed};
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (closed_.load()) return {0, base::kClosed};
    if (n == 0) return {0, base::kEOF};
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set, a read that waits too long fails with EAGAIN, which is reported as a
    // timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, base::newError("read: timed out")};
    return {0, errnoError("read")};
  }
}

// A partial write returns how many bytes went out together with the error.
base::IoResult FdConn::write(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load()) return {done, base::kClosed};
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (closed_.load()) return {done, base::kClosed};
    return {done, errnoError("write")};
  }
  return {done, {}};
}

base::Error FdConn::close() {
  // exchange makes a second close report kClosed and skip the shutdown.
  if (closed_.exchange(true)) return base::kClosed;
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

base::Error FdConn::writeAll(std::string_view bytes) { return write(bytesOf(bytes)).err; }

base::Result<std::string> FdConn::readExactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    base::IoResult r = read({reinterpret_cast<std::uint8_t*>(out.data()) + got, n - got});
    got += r.n;
    if (r.err) {
      // An end of stream before any byte gives kEOF, and one after some bytes gives
      // kUnexpectedEOF.
      if (base::is(r.err, base::kEOF) && got > 0) return base::kUnexpectedEOF;
      return r.err;
    }
  }
  return out;
}

base::Result<std::string> FdConn::readToEOF() {
  std::string out;
  std::uint8_t buf[16384];
  for (;;) {
    base::IoResult r = read(buf);
    // The bytes from a read that also reports an error are kept before the error is checked.
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (base::is(r.err, base::kEOF)) return out;
    if (r.err) return r.err;
  }
}

void FdConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void FdConn::setReadTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  // 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void FdConn::setSmallBuffers() {
  int size = 4096;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool FdConn::readable() {
  pollfd p{fd_, POLLIN, 0};
  // Any event counts, so a hang-up or socket error also makes it true.
  return ::poll(&p, 1, 0) == 1;
}

SocketPair makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<FdConn>(fds[0]), std::make_unique<FdConn>(fds[1])};
}

TcpPair makeTcpPair(bool smallBuffers) {
  auto fail = [](const char* op) -> TcpPair {
    ADD_FAILURE() << op << ": " << std::strerror(errno);
    return {};
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("socket");
  // Closer closes the listener on every return path, including the failure returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeListener{listener};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("listen");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  auto a = std::make_unique<net::TcpConn>(fd, "127.0.0.1",
                                          "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  if (smallBuffers) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // The backlog of 1 lets connect finish before accept is called on the same thread.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return fail("accept");
  auto b = std::make_unique<FdConn>(peer);
  b->setReadTimeout(std::chrono::seconds(20));
  return {std::move(a), std::move(b)};
}

base::Result<std::unique_ptr<FdConn>> connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket");
  // The FdConn is made before connect so that its destructor closes the descriptor on the failure
  // return, which happens after errnoError has read errno.
  auto conn = std::make_unique<FdConn>(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return errnoError("connect");
  }
  return conn;
}

}  // namespace testsupport
