#include "tests/support/adbd_stub.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace testsupport {

// The eventfd is non-blocking, so the drain read in waitResumed returns at once instead of
// blocking.
AdbdConnection::AdbdConnection(int fd, bool echo)
    : fd_(fd), echo_(echo), resumed_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AdbdConnection::~AdbdConnection() {
  // eventfd() gives -1 on failure, so close() is called only for a real descriptor.
  if (resumed_ >= 0) ::close(resumed_);
}

bool AdbdConnection::limitReceiveBuffer(int bytes) {
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void AdbdConnection::pauseReading() {
  std::lock_guard<std::mutex> g(mu_);
  paused_ = true;
}

void AdbdConnection::resumeReading() {
  {
    std::lock_guard<std::mutex> g(mu_);
    paused_ = false;
  }
  // The flag is cleared before the eventfd is made readable, so the woken reader sees paused_
  // false on its next check.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(resumed_, &one, sizeof one);
}

// Waits, reading nothing, until reading is to go on (true) or the
// connection has ended (false).
bool AdbdConnection::waitResumed() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!paused_) return true;
    }
    // POLLRDHUP reports the daemon's shutdown without reading any data, and the eventfd reports
    // resumeReading(). A timeout of -1 waits without limit.
    pollfd p[2] = {{fd_, POLLRDHUP, 0}, {resumed_, POLLIN, 0}};
    // An interrupted poll goes round the loop again; any other failure ends the reader.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if ((p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
    std::uint64_t count = 0;
    // Reading resets the eventfd counter to zero, so the next poll blocks again until another
    // resume.
    [[maybe_unused]] ssize_t n = ::read(resumed_, &count, sizeof count);
  }
}

std::string AdbdConnection::received() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

bool AdbdConnection::waitForBytes(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Waiting stops early once the connection ends, but the result rests on the byte count alone: an
  // end that came after enough bytes still returns true.
  cv_.wait_for(lk, timeout, [&] { return received_.size() >= n || ended_; });
  return received_.size() >= n;
}

bool AdbdConnection::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ended_; });
}

bool AdbdConnection::ended() const {
  std::lock_guard<std::mutex> g(mu_);
  return ended_;
}

bool AdbdConnection::send(std::string_view bytes) {
  std::lock_guard<std::mutex> g(writeMu_);
  if (gone_) return false;
  // gone_ is checked under writeMu_, so no write starts after serve() has marked the connection
  // finished.
  return proxies::sendAll(fd_, bytes);
}

void AdbdConnection::closeWrite() {
  std::lock_guard<std::mutex> g(writeMu_);
  // SHUT_WR sends end-of-stream while the read side stays open, so serve() still collects what the
  // daemon sends afterwards.
  if (!gone_) ::shutdown(fd_, SHUT_WR);
}

void AdbdConnection::serve() {
  char buf[65536];
  for (;;) {
    if (!waitResumed()) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the daemon's orderly end and a negative value is a failure; both end the loop.
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (echo_) (void)send(got);
    {
      std::lock_guard<std::mutex> g(mu_);
      received_.append(got);
    }
    cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(writeMu_);
    // gone_ is set before ended_, so once a waiter sees ended_, every later send() returns false.
    gone_ = true;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

AdbdStub::AdbdStub(bool echo) : echo_(echo) {
  server_ = std::make_unique<proxies::LoopbackServer>([this](int fd) {
    // The connection is counted and queued before serve() starts, so accept() can hand it out
    // while its reader runs.
    auto conn = std::make_shared<AdbdConnection>(fd, echo_);
    {
      std::lock_guard<std::mutex> g(mu_);
      ++count_;
      pending_.push_back(conn);
    }
    cv_.notify_all();
    conn->serve();
  });
}

AdbdStub::~AdbdStub() { server_->stop(); }

int AdbdStub::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

std::shared_ptr<AdbdConnection> AdbdStub::accept(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !pending_.empty(); })) return nullptr;
  auto c = std::move(pending_.front());
  pending_.pop_front();
  return c;
}

std::string refusingAddress() {
  std::string address;
  {
    // The probe is destroyed at the end of this block, so the port it bound is free again when the
    // address is returned.
    proxies::LoopbackServer probe([](int) {});
    address = probe.address();
  }
  return address;
}

}  // namespace testsupport
