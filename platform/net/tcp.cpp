/*
 * Dials TCP connections that a cancellation signal can abandon while they are being resolved or
 * connected. dialTCP splits and checks the address, then uses an IP literal as is or resolves the
 * host through lookupHost. It creates one SignalFd for all attempts, so that each connectOne can
 * poll the socket and the signal together. It tries the addresses in order and returns a TcpConn
 * for the first that connects, or else the first error it met. splitHostPort and joinHostPort
 * convert between "host:port" text and its parts.
 */
#include "platform/net/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/quote.h"
#include "platform/net/errno_text.h"
#include "platform/net/tcp_conn.h"

namespace net {

namespace {

// With at most 5 digits the value cannot overflow an int. "99999" is refused by the range check,
// and "080" is accepted as 80.
std::optional<int> parsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// The socket address of a numeric host and port; nullopt when host is not
// an IP literal. Parsing only: no lookup ever happens here.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// AI_NUMERICHOST and AI_NUMERICSERV keep getaddrinfo from querying anything. Only the first entry
// is taken, and only if it fits sockaddr_storage. An empty host counts as no literal.
std::optional<SocketAddress> numericAddress(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) {
    return std::nullopt;
  }
  std::optional<SocketAddress> out;
  if (list != nullptr && list->ai_addrlen <= sizeof(sockaddr_storage)) {
    out.emplace();
    std::memcpy(&out->storage, list->ai_addr, list->ai_addrlen);
    out->length = list->ai_addrlen;
    out->family = list->ai_family;
  }
  ::freeaddrinfo(list);
  return out;
}

// An eventfd that becomes readable when a signal ends, so that poll() can wait
// for a socket and for the signal at once.
class SignalFd {
 public:
  // The done callback adds 1 to the eventfd counter, which makes the descriptor readable. It
  // captures the descriptor number rather than this. If eventfd fails, nothing is registered and
  // fd() returns a negative value.
  explicit SignalFd(const base::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      int fd = fd_;
      reg_ = ctx.onDone([fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~SignalFd() {
    reg_.reset();  // no callback can write to fd_ after this
    if (fd_ >= 0) ::close(fd_);
  }
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  base::Registration reg_;
};

// Closes the socket on every early return from connectOne; release() hands the descriptor to the
// caller and leaves -1 behind.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void setOption(int fd, int level, int name, int value) {
  // Best effort: a refused option leaves a working connection.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// The outcome of one connect attempt: a connected blocking socket, or an
// errno value, or the end of the signal (ctxEnded).
struct Attempt {
  int fd = -1;
  int err = 0;
  bool ctxEnded = false;
};

Attempt connectOne(const SocketAddress& addr, const TcpOptions& opts, const SignalFd& signal) {
  // The socket is non-blocking so that connect returns at once and the wait for it can also watch
  // the signal.
  SocketGuard sock(::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return {-1, errno, false};
  setOption(sock.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  if (opts.keepAlive) {
    int secs = static_cast<int>(opts.keepAlivePeriod.count());
    // A period under one second is raised to 1, because these options take whole seconds: 0s
    // becomes 1.
    if (secs < 1) secs = 1;
    setOption(sock.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, secs);
    setOption(sock.get(), IPPROTO_TCP, TCP_KEEPINTVL, secs);
  }
  if (opts.userTimeout.count() > 0) {
    setOption(sock.get(), IPPROTO_TCP, TCP_USER_TIMEOUT,
              static_cast<int>(opts.userTimeout.count()));
  }
  int rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length);
  // EINPROGRESS is the usual answer of a non-blocking connect. EINTR is treated the same way,
  // because the connect goes on in the background.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return {-1, errno, false};
  if (rc != 0) {
    // Waits for the connect to settle or the signal to end, whichever is
    // first; no time-out of its own.
    pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {signal.fd(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {-1, errno, false};
      break;
    }
    // The signal is checked first, so when both descriptors are ready the cancellation wins over a
    // connect that has just finished.
    if ((fds[1].revents & POLLIN) != 0) return {-1, 0, true};
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // SO_ERROR holds the result of the connect after poll returns; zero means it connected.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return {-1, soErr, false};
  }
  // Reads and writes block in the kernel; close() wakes them.
  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {-1, errno, false};
  }
  return {sock.release(), 0, false};
}

}  // namespace

// "[::1]:443" gives "::1" and "443". "[::1]" gives missing port, "[::1]x:80" gives too many
// colons, "a:b:80" gives too many colons, and ":80" gives an empty host. The port is not checked
// for digits here, only for brackets.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::newError("address " + base::escapeUnprintable(hostport) + ": " + std::string(why));
  };
  std::string_view host;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (hostport[close + 1] != ':') {
      return hostport.find(':', close + 1) == std::string_view::npos
                 ? fail("missing port in address")
                 : fail("too many colons in address");
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                           : "unexpected ']' in address");
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return fail(port.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                         : "unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// Reserves room for two brackets and a colon: "::1" with "443" gives "[::1]:443".
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

base::Result<ConnPtr> dialTCP(const base::Context& ctx, std::string_view address,
                              const TcpOptions& opts) {
  if (address.empty()) return base::newError("dial tcp: missing address");
  // The host may come from a relay's redirect: messages show the address
  // with its unprintable bytes escaped.
  auto shown = [address] { return base::escapeUnprintable(address); };
  auto split = splitHostPort(address);
  if (!split.ok()) return base::wrap(split.error(), "dial tcp");
  const auto& [host, port] = split.value();
  // The port is checked before any lookup, so a bad port fails without a query.
  if (!parsePort(port)) {
    return base::newError("dial tcp: address " + shown() + ": invalid port");
  }
  if (ctx.done()) return ctx.err();

  std::vector<std::string> hosts;
  if (numericAddress(host, port)) {
    hosts.push_back(host);
  } else {
    auto found = lookupHost(ctx, host, opts.lookup ? opts.lookup : Lookup(systemLookup));
    // Checked again after the lookup, so that a signal which ended during the lookup is reported
    // as ctx.err() whatever the lookup returned.
    if (ctx.done()) return ctx.err();
    if (!found.ok()) return base::wrap(found.error(), "dial tcp");
    hosts = std::move(found).value();
  }

  // One eventfd serves every attempt. Once the signal ends it stays readable, and every later poll
  // sees it.
  SignalFd signal(ctx);
  if (signal.fd() < 0)
    return base::newError("dial tcp " + shown() + ": eventfd: " + errnoText(errno));
  // Only the first failure is kept for the final error; errors from later attempts are dropped.
  base::Error first;
  for (const auto& ip : hosts) {
    std::string target = joinHostPort(ip, port);
    // A custom Lookup may return text that is not an IP literal; such an entry is skipped with its
    // own error.
    auto addr = numericAddress(ip, port);
    if (!addr) {
      if (!first) first = base::newError("dial tcp " + target + ": not an IP address");
      continue;
    }
    if (ctx.done()) return ctx.err();
    Attempt a = connectOne(*addr, opts, signal);
    if (a.ctxEnded) return ctx.err();
    if (a.fd < 0) {
      if (!first) first = base::newError("dial tcp " + target + ": connect: " + errnoText(a.err));
      continue;
    }
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    std::string localText = "?";
    if (::getsockname(a.fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
      localText = socketAddressText(&local, localLen);
    }
    return ConnPtr(std::make_unique<TcpConn>(a.fd, std::move(localText),
                                             socketAddressText(&addr->storage, addr->length)));
  }
  // Reached without an error only when hosts is empty, because each pass through the loop either
  // returns or leaves first set.
  if (!first) first = base::newError("dial tcp " + shown() + ": no address to dial");
  return first;
}

}  // namespace net
