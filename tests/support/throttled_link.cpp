#include "tests/support/throttled_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "tests/support/proxy_servers.h"

namespace testsupport {

namespace {

// The segment size of an Ethernet path, instead of loopback's 64 KiB.
constexpr int kMaxSegment = 1460;
// A throttled direction reads about this often, in pieces of rate / this.
constexpr int kPiecesPerSecond = 50;
constexpr std::size_t kUnthrottledPiece = 16384;

void setOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    std::perror("ThrottledLink: setsockopt");
    std::abort();
  }
}

// A TCP socket shaped as the link's side of a connection; a throttled
// direction's source gets a small fixed receive buffer (no autotuning), so
// that the sender's socket backs up soon.
int linkSocket(int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("ThrottledLink: socket");
    std::abort();
  }
  setOption(fd, IPPROTO_TCP, TCP_MAXSEG, kMaxSegment);
  // Before connect() or listen(): the window scale is chosen from it.
  if (receiveBuffer > 0) setOption(fd, SOL_SOCKET, SO_RCVBUF, receiveBuffer);
  return fd;
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

ThrottledLink::ThrottledLink(std::string target, LinkRates rates)
    : target_(std::move(target)), rates_(rates) {
  listenFd_ = linkSocket(rates_.uplink > 0 ? rates_.buffer : 0);
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("ThrottledLink: listen");
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ThrottledLink::~ThrottledLink() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  acceptor_.join();
  for (std::thread& t : workers_) t.join();  // no more are added once the acceptor ended
  ::close(listenFd_);
}

std::string ThrottledLink::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ThrottledLink::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || fd < 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool ThrottledLink::track(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopping_) return false;
  open_.insert(fd);
  return true;
}

void ThrottledLink::untrack(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  open_.erase(fd);
  ::close(fd);
}

void ThrottledLink::serve(int device) {
  const int target = linkSocket(rates_.downlink > 0 ? rates_.buffer : 0);
  const std::size_t colon = target_.rfind(':');
  sockaddr_in a = loopbackAddress(static_cast<std::uint16_t>(std::stoi(target_.substr(colon + 1))));
  const bool parsed = ::inet_pton(AF_INET, target_.substr(0, colon).c_str(), &a.sin_addr) == 1;
  if (track(target)) {
    if (parsed && ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::thread down([&] { copy(target, device, rates_.downlink); });
      copy(device, target, rates_.uplink);
      down.join();
    }
    untrack(target);
  } else {
    ::close(target);
  }
  untrack(device);
}

bool ThrottledLink::pause(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  return !stopCv_.wait_until(lk, deadline, [&] { return stopping_; });
}

void ThrottledLink::copy(int from, int to, std::size_t rate) {
  using Clock = std::chrono::steady_clock;
  // A token bucket: rate bytes a second, at most one piece at a time, so
  // that a source that was quiet for a while gets no burst.
  const std::size_t piece =
      rate == 0 ? kUnthrottledPiece : std::max<std::size_t>(1, rate / kPiecesPerSecond);
  std::vector<char> buf(piece);
  double tokens = static_cast<double>(piece);
  Clock::time_point filled = Clock::now();
  for (;;) {
    if (rate > 0) {
      const Clock::time_point now = Clock::now();
      tokens = std::min(
          static_cast<double>(piece),
          tokens + std::chrono::duration<double>(now - filled).count() * static_cast<double>(rate));
      filled = now;
      if (tokens < static_cast<double>(piece)) {
        const std::chrono::duration<double> wait((static_cast<double>(piece) - tokens) /
                                                 static_cast<double>(rate));
        if (!pause(now + std::chrono::duration_cast<Clock::duration>(wait))) break;
        continue;
      }
    }
    const ssize_t n = ::recv(from, buf.data(), piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      ::shutdown(to, SHUT_WR);  // the end goes on; the other way may still run
      return;
    }
    if (n < 0 || !proxies::sendAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      break;
    }
    tokens -= static_cast<double>(n);
  }
  // A failure (or the stop) ends both ways at once.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace testsupport
