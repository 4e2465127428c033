/*
 * Tests the TCP dialer and its connections against real loopback sockets. The areas covered are
 * host:port splitting and joining, dialTCP's exact error messages, address lookup, socket options,
 * cancellation, and deadlines. They also include read/write/close behaviour and the writeMore
 * staging and readScatter side interfaces. Listener binds, and optionally listens, on an ephemeral
 * port; Peer owns the accepted end; connectTo pairs a dialed connection with that accepted end.
 * Errors are compared as whole strings, so any change to message wording shows up here. Data tests
 * write pieces from consecutive streamBytes offsets and expect the peer to receive exactly
 * streamBytes(0, total), which catches lost, doubled or reordered bytes.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/event.h"
#include "platform/net/scatter_read.h"
#include "platform/net/tcp_conn.h"
#include "platform/net/write_more.h"
#include "tests/support/write_sequence.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::join;
using testsupport::pieces;
using testsupport::streamBytes;
using testsupport::WriteOp;

// A listening socket on a loopback address; port() is 0 when the address
// family is unavailable.
class Listener {
 public:
  // The host must be a numeric literal, and any colon in it selects IPv6. Port 0 lets the kernel
  // choose, and getsockname reads the choice back. If any step fails the constructor returns
  // early, leaving port_ 0 and address_ empty; an fd that was opened stays with the object and the
  // destructor closes it.
  explicit Listener(const std::string& host, int backlog = 16, bool listen = true,
                    std::uint16_t port = 0) {
    bool v6 = host.find(':') != std::string::npos;
    sockaddr_storage ss{};
    // The length must match the family; getsockname later reuses it as an in/out size.
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With listen false the socket is bound but not listening, so connects to it are refused. The
    // || chain runs getsockname only after bind (and listen when asked) succeeded.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (listen && ::listen(fd_, backlog) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    // The port is read back rather than taken from the argument, so a requested 0 becomes the real
    // ephemeral port.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // joinHostPort brackets IPv6 hosts; for example "::1" with port 443 gives "[::1]:443", as in
    // the split table.
    address_ = joinHostPort(host, std::to_string(port_));
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }
  // The next connection (blocking); the caller closes it.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  // A port of 0 is how callers detect setup failure and skip.
  std::uint16_t port_ = 0;
  std::string address_;
};

// An accepted socket, closed at scope exit.
struct Peer {
  explicit Peer(int f) : fd(f) {}
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // Closes with a reset instead of the orderly end.
  void reset() {
    // Linger on with a zero timeout makes close() send a reset instead of FIN, which the dialed
    // side reports as "connection reset by peer".
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    // Clearing fd keeps the destructor from closing the descriptor a second time.
    fd = -1;
  }
  int fd;
};

// Failure is recorded as a non-fatal expectation, and the -1 start value is then returned, so the
// caller's own comparison fails too.
int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// Views the string's bytes without copying, so the span is only valid while s's storage lives;
// string literals are used here.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each accepted case must round-trip through joinHostPort back to the exact input. Empty host
// (":80") and empty port ("host:") are both accepted at this level. Error messages quote the whole
// input, including the empty one.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1", "5555", ""},
      {"localhost:80", "localhost", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"[::1]x:443", "", "", "address [::1]x:443: too many colons in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      // The fatal assert stops at the first failing case, so error() is never read from a
      // successful result.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r.value().first, c.host) << c.in;
      EXPECT_EQ(r.value().second, c.port) << c.in;
      EXPECT_EQ(joinHostPort(c.host, c.port), c.in) << "round trip";
    } else {
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// A lookup hook that fails the test if called proves that parsing rejects these addresses before
// any resolution. Service names such as "http" and values above 65535 are rejected. An empty port,
// which splitHostPort accepts, is invalid when dialing.
TEST(DialTcp, MalformedAddressesFailBeforeAnyLookup) {
  struct Case {
    std::string address, err;
  };
  const Case cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:65536", "dial tcp: address 127.0.0.1:65536: invalid port"},
      {"example.com:", "dial tcp: address example.com:: invalid port"},
      // A redirect's host shows with its unprintable bytes escaped.
      {"\xc2\x9b\xff:x", R"(dial tcp: address \u009b\xff:x: invalid port)"},
  };
  TcpOptions opts;
  opts.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up " << host;
    return base::newError("no");
  };
  for (const auto& c : cases) {
    auto r = dialTCP(base::Context::background(), c.address, opts);
    EXPECT_EQ(r.error().message(), c.err) << c.address;
  }
}

// The test is parameterized over the v4 and v6 loopback literals; each case skips when its family
// cannot be bound.
class DialLoopback : public ::testing::TestWithParam<std::string> {};

TEST_P(DialLoopback, ConnectsAndCarriesBytesBothWays) {
  Listener l(GetParam());
  if (l.port() == 0) GTEST_SKIP() << GetParam() << " unavailable";
  // Dialing before accept works because the kernel completes the handshake into the backlog; the
  // later accept() then returns at once.
  auto r = dialTCP(base::Context::background(), l.address());
  ASSERT_TRUE(r.ok()) << r.error().message();
  Peer peer(l.accept());
  ASSERT_GE(peer.fd, 0);

  // ConnPtr holds the generic connection interface; the cast reaches TcpConn for addresses and the
  // raw descriptor.
  auto* tcp = dynamic_cast<TcpConn*>(r.value().get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->remoteAddress(), l.address());
  // Nagle is disabled on every dial by default, while keepalive stays off.
  EXPECT_EQ(intOption(tcp->nativeHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(tcp->nativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0) << "off unless asked";

  ASSERT_FALSE(r.value()->write(bytes("ping")).err);
  char buf[16];
  ASSERT_EQ(::recv(peer.fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::send(peer.fd, "pong!", 5, 0), 5);
  std::uint8_t in[16];
  std::size_t got = 0;
  // TCP may deliver the five bytes over several reads, so each read appends at offset got until
  // all have arrived.
  while (got < 5) {
    auto rr = r.value()->read(std::span(in + got, sizeof in - got));
    ASSERT_FALSE(rr.err) << rr.err.message();
    got += rr.n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 5), "pong!");
}

// The name generator labels cases v4 and v6 instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(V4AndV6, DialLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.index == 0 ? "v4" : "v6"; });

// A keepAlivePeriod of 15 s sets both the idle time and the probe interval; both options are in
// seconds, hence 15. The connection is never accepted and only waits in the backlog.
TEST(DialTcp, KeepAliveWithIdleTimeAndInterval) {
  Listener l("127.0.0.1");
  TcpOptions opts;
  opts.keepAlive = true;
  EXPECT_EQ(opts.keepAlivePeriod, 15s) << "the relay's default";
  auto r = dialTCP(base::Context::background(), l.address(), opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  int fd = dynamic_cast<TcpConn&>(*r.value()).nativeHandle();
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0) << "the system's own unless asked";
}

// TCP_USER_TIMEOUT is in milliseconds, so 45 s is read back as 45000.
TEST(DialTcp, BoundOnUnacknowledgedData) {
  Listener l("127.0.0.1");
  TcpOptions opts;
  opts.userTimeout = 45s;
  auto r = dialTCP(base::Context::background(), l.address(), opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  int fd = dynamic_cast<TcpConn&>(*r.value()).nativeHandle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
}

// Backlog 0 is irrelevant here because listen() is never called. Connect errors put the dialed
// address right after "dial tcp ", unlike lookup errors.
TEST(DialTcp, RefusedPort) {
  // Bound but not listening: nobody else can take the port meanwhile.
  Listener bound("127.0.0.1", 0, /*listen=*/false);
  ASSERT_NE(bound.port(), 0);
  auto r = dialTCP(base::Context::background(), bound.address());
  EXPECT_EQ(r.error().message(), "dial tcp " + bound.address() + ": connect: connection refused");
}

// Lookup failures read "dial tcp: lookup <host>: <reason>" and carry no address after "dial tcp".
// The reason is the resolver's own gai_strerror text.
TEST(DialTcp, ResolverFailureNamesTheHost) {
  // RFC 6761 names under .invalid fail without a query leaving the machine.
  auto r = dialTCP(base::Context::background(), "nosuch.invalid:80");
  EXPECT_EQ(r.error().message(),
            std::string("dial tcp: lookup nosuch.invalid: ") + gai_strerror(EAI_NONAME));
  // Its unprintable bytes escaped: the host may come from a relay's redirect.
  r = dialTCP(base::Context::background(), "\xc2\x9b\xff.invalid:80");
  EXPECT_EQ(r.error().message(),
            std::string(R"(dial tcp: lookup \u009b\xff.invalid: )") + gai_strerror(EAI_NONAME));
}

TEST(DialTcp, HostNameThroughSystemResolver) {
  // localhost comes from the hosts file; an address that refuses (::1 here)
  // is followed by the next one.
  Listener l("127.0.0.1");
  auto r = dialTCP(base::Context::background(), "localhost:" + std::to_string(l.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dynamic_cast<TcpConn&>(*r.value()).remoteAddress(), l.address());
}

TEST(DialTcp, TriesAddressesInOrderAndReportsTheFirstFailure) {
  // ::1 refuses on the port where 127.0.0.1 listens.
  Listener v4("127.0.0.1");
  // Binding the same port number on ::1 may fail; then port() is 0 and the test skips.
  Listener v6("::1", 0, /*listen=*/false, v4.port());
  if (v6.port() == 0) GTEST_SKIP() << "::1 unavailable or port taken";
  std::vector<std::string> asked;
  TcpOptions opts;
  opts.lookup = [&asked](const std::string& host) -> base::Result<std::vector<std::string>> {
    asked.push_back(host);
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  std::string port = std::to_string(v4.port());
  auto r = dialTCP(base::Context::background(), "relay.test:" + port, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dynamic_cast<TcpConn&>(*r.value()).remoteAddress(), v4.address());
  // The hook is called once, with the host alone and no port.
  EXPECT_EQ(asked, std::vector<std::string>{"relay.test"});

  opts.lookup = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1", "::1"};
  };
  r = dialTCP(base::Context::background(), "relay.test:" + port, opts);
  // When every address refuses, the error names a failed address in bracketed host:port form.
  EXPECT_EQ(r.error().message(), "dial tcp [::1]:" + port + ": connect: connection refused");
}

TEST(DialTcp, IpLiteralsAreNotLookedUp) {
  Listener l("127.0.0.1");
  TcpOptions opts;
  opts.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up " << host;
    return base::newError("no");
  };
  EXPECT_TRUE(dialTCP(base::Context::background(), l.address(), opts).ok());
}

// The hook's message already starts with "lookup relay.test", and it appears only once in the
// result. dialTCP therefore adds only the "dial tcp: " prefix.
TEST(DialTcp, LookupErrorIsWrapped) {
  TcpOptions opts;
  opts.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    return base::newError("lookup " + host + ": server misbehaving");
  };
  auto r = dialTCP(base::Context::background(), "relay.test:443", opts);
  EXPECT_EQ(r.error().message(), "dial tcp: lookup relay.test: server misbehaving");
}

// With the context cancelled before the call, dialTCP returns kCanceled without calling the
// lookup.
TEST(DialTcp, EndedSignalStopsBeforeAnything) {
  auto d = base::withCancel(base::Context::background());
  d.cancel.cancel();
  TcpOptions opts;
  opts.lookup = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    ADD_FAILURE() << "looked up " << host;
    return base::newError("no");
  };
  auto r = dialTCP(d.ctx, "relay.test:443", opts);
  EXPECT_TRUE(r.error().sameAs(base::kCanceled)) << r.error().message();
}

// The lambda captures the shared_ptr by value, so the Events stay alive while the blocked lookup
// outlives dialTCP's return. dialTCP must return on cancellation while the lookup is still
// blocked.
TEST(DialTcp, SignalAbandonsAHangingLookup) {
  // The stub stands for getaddrinfo waiting on a silent DNS server; it owns
  // what it uses, as it outlives the dial.
  struct Stub {
    base::Event entered, release;
  };
  auto stub = std::make_shared<Stub>();
  TcpOptions opts;
  opts.lookup = [stub](const std::string&) -> base::Result<std::vector<std::string>> {
    stub->entered.set();
    stub->release.wait(base::Context::background());
    return std::vector<std::string>{"127.0.0.1"};
  };
  auto d = base::withCancel(base::Context::background());
  // The thread waits for entered, so cancellation lands during the lookup and not before it
  // starts.
  std::thread canceller([&] {
    stub->entered.wait(base::Context::background());
    d.cancel.cancel();
  });
  auto r = dialTCP(d.ctx, "slow.test:443", opts);
  canceller.join();
  EXPECT_TRUE(r.error().sameAs(base::kCanceled)) << r.error().message();
  stub->release.set();  // the lookup ends later, its result dropped
}

// The backlog is 0 and nothing ever accepts, so four filler connects occupy the queue. The 100 ms
// deadline must end the dial long before the kernel's own SYN retries would give up; 5 s is a
// loose upper bound.
TEST(DialTcp, DeadlineAbandonsAHangingConnect) {
  // A listener whose accept queue is full drops further SYNs, so connect
  // waits for a SYN-ACK that does not come.
  Listener l("127.0.0.1", 0);
  std::vector<std::unique_ptr<Peer>> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::make_unique<Peer>(fd));
  }
  auto d = base::withTimeout(base::Context::background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = dialTCP(d.ctx, l.address());
  if (r.ok()) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_TRUE(r.error().sameAs(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Members are constructed in declaration order, so the listener exists before SetUp dials it. They
// are destroyed in reverse: peer closes first, then conn, then listener. A fatal assert in SetUp
// makes gtest skip the test body.
class ConnectedPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = dialTCP(base::Context::background(), listener.address());
    ASSERT_TRUE(r.ok()) << r.error().message();
    conn = std::move(r).value();
    peer = std::make_unique<Peer>(listener.accept());
    ASSERT_GE(peer->fd, 0);
  }
  Listener listener{"127.0.0.1"};
  ConnPtr conn;
  std::unique_ptr<Peer> peer;
};

// The last byte before FIN comes back with no error; EOF arrives on the next read with n 0, never
// combined with data.
TEST_F(ConnectedPair, OrderlyEndIsBareEof) {
  ASSERT_EQ(::send(peer->fd, "x", 1, 0), 1);
  ::shutdown(peer->fd, SHUT_WR);
  std::uint8_t buf[8];
  auto r = conn->read(buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_FALSE(r.err);
  r = conn->read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.sameAs(base::kEOF)) << r.err.message();
}

TEST_F(ConnectedPair, ResetIsAnErrorNotEof) {
  peer->reset();
  std::uint8_t buf[8];
  auto r = conn->read(buf);
  auto& tcp = dynamic_cast<TcpConn&>(*conn);
  // Read errors name both ends as "read tcp local->remote: reason".
  EXPECT_EQ(r.err.message(), "read tcp " + tcp.localAddress() + "->" + tcp.remoteAddress() +
                                 ": connection reset by peer");
  EXPECT_FALSE(base::is(r.err, base::kEOF));
}

// By default a write to a reset socket raises SIGPIPE and kills the test process, so reaching the
// assertion shows the signal is not delivered. Up to 100 writes of 64 KiB are tried, because early
// writes may land in the send buffer before the reset is seen.
TEST_F(ConnectedPair, WriteToAGonePeerIsAnErrorNotSigpipe) {
  peer->reset();
  std::vector<std::uint8_t> chunk(64 * 1024, 'x');
  base::Error err;
  for (int i = 0; i < 100 && !err; ++i) err = conn->write(chunk).err;
  ASSERT_TRUE(err) << "writes kept succeeding";
  auto& tcp = dynamic_cast<TcpConn&>(*conn);
  std::string prefix = "write tcp " + tcp.localAddress() + "->" + tcp.remoteAddress() + ": ";
  // Which reason appears depends on when the reset is processed relative to the failing write.
  EXPECT_TRUE(err.message() == prefix + "broken pipe" ||
              err.message() == prefix + "connection reset by peer")
      << err.message();
}

TEST_F(ConnectedPair, CloseWakesABlockedReadAndABlockedWrite) {
  base::Error readErr, writeErr;
  std::thread reader([&] {
    std::uint8_t buf[64];
    readErr = conn->read(buf).err;
  });
  // Far more than the socket buffers hold while the peer reads nothing, so
  // the write is inside send() once the peer sees its first bytes.
  std::vector<std::uint8_t> big(32 << 20, 'w');
  std::thread writer([&] { writeErr = conn->write(big).err; });
  pollfd p{peer->fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);

  // The first close succeeds and must wake both blocked calls with an error matching kClosed.
  EXPECT_FALSE(conn->close());
  reader.join();
  writer.join();
  EXPECT_TRUE(base::is(readErr, base::kClosed)) << readErr.message();
  EXPECT_TRUE(base::is(writeErr, base::kClosed)) << writeErr.message();

  // Every later operation, including a second close, reports kClosed. The write error's text names
  // the original endpoints and "use of closed network connection".
  EXPECT_TRUE(conn->close().sameAs(base::kClosed)) << "second close";
  std::uint8_t buf[4];
  EXPECT_TRUE(base::is(conn->read(buf).err, base::kClosed));
  EXPECT_TRUE(base::is(conn->write(bytes("x")).err, base::kClosed));
  EXPECT_EQ(conn->write(bytes("x")).err.message(),
            "write tcp " + dynamic_cast<TcpConn&>(*conn).localAddress() + "->" +
                listener.address() + ": use of closed network connection");
}

// --- writeMore() and readScatter(): the side interfaces that the WebSocket
// layer finds with dynamic_cast.

// Reads exactly n bytes from a raw socket; fewer when the stream ends or
// nothing comes for 10 s (a broken test ends instead of hanging).
std::vector<std::uint8_t> recvExactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each wait, not to the whole read, so bytes that keep trickling in
    // extend it.
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Trimming to got lets callers detect a short stream by size alone.
  out.resize(got);
  return out;
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes poll a snapshot: it is true only if data, end of stream or an error is
  // already queued.
  return ::poll(&p, 1, 0) == 1;
}

// A fresh connection to the listener, with the accepted end.
struct TcpPair {
  ConnPtr conn;
  std::unique_ptr<Peer> peer;
  TcpConn& tcp() { return dynamic_cast<TcpConn&>(*conn); }
  WriteMore& more() { return dynamic_cast<WriteMore&>(*conn); }
  ScatterRead& scatter() { return dynamic_cast<ScatterRead&>(*conn); }
};

// On dial failure the pair is returned with conn and peer both null. Callers test conn first, so
// the short-circuit keeps peer from being dereferenced.
TcpPair connectTo(const Listener& l) {
  TcpPair p;
  auto r = dialTCP(base::Context::background(), l.address());
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return p;
  p.conn = std::move(r).value();
  p.peer = std::make_unique<Peer>(l.accept());
  EXPECT_GE(p.peer->fd, 0);
  return p;
}

struct WriteSequence {
  const char* what;
  // Each op either stages a piece with writeMore (more true) or sends with write (more false);
  // size is its byte count.
  std::vector<WriteOp> ops;
};

// What the frame writer hands over (8 pieces of 4096 and the end of a
// 32 KiB frame) and the edges around the bounds that hold pieces back.
std::vector<WriteSequence> writeSequences(std::size_t heldBound) {
  return {
      {"a 32 KiB frame in 4096-byte pieces", pieces(8, 4096, 8)},
      {"pieces crossing the bound", pieces(20, 4096, 100)},
      {"one piece larger than the bound", {{true, 100000}, {true, 10}, {false, 10}}},
      {"pieces that fill the bound exactly, then one more",
       {{true, heldBound - 1}, {true, 1}, {true, 1}, {false, 1}}},
      {"empty final write after pieces", pieces(3, 4096, 0)},
      {"empty final write after a piece past the bound", {{true, heldBound + 4464}, {false, 0}}},
      {"empty pieces", {{true, 0}, {true, 3}, {true, 0}, {false, 0}, {false, 2}}},
      {"write with nothing staged", {{false, 5000}}},
      {"a large final write", pieces(3, 4096, 200000)},
      {"frames back to back", join(join(pieces(8, 4096, 8), pieces(8, 4096, 8)), pieces(2, 10, 1))},
  };
}

// Every piece is taken whole (its own count, not what was staged with it),
// and the peer gets the pieces in order, once each.
TEST(TcpWriteMore, SequencesArriveIntactAndInOrder) {
  // A fresh connection for each sequence keeps staged leftovers from one case out of the next. The
  // concurrent reader drains the peer so large writes, such as 200000 bytes, cannot stall on full
  // buffers.
  Listener l("127.0.0.1");
  for (const WriteSequence& seq : writeSequences(64 * 1024)) {
    SCOPED_TRACE(seq.what);
    TcpPair p = connectTo(l);
    ASSERT_TRUE(p.conn && p.peer->fd >= 0);
    std::size_t total = 0;
    for (const WriteOp& op : seq.ops) total += op.size;
    std::vector<std::uint8_t> got;
    std::thread reader([&] { got = recvExactly(p.peer->fd, total); });
    std::size_t offset = 0;
    for (const WriteOp& op : seq.ops) {
      const std::vector<std::uint8_t> piece = streamBytes(offset, op.size);
      // Even a writeMore that only stages must report its whole piece as written.
      base::IoResult r = op.more ? p.more().writeMore(piece) : p.conn->write(piece);
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.n, op.size) << (op.more ? "writeMore" : "write") << " at " << offset;
      offset += op.size;
    }
    reader.join();
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == streamBytes(0, total)) << "bytes changed, lost or reordered";
  }
}

// Pieces within the bound wait for the next write(), which sends them and
// its own bytes together.
TEST(TcpWriteMore, PiecesWaitForTheNextWrite) {
  Listener l("127.0.0.1");
  TcpPair p = connectTo(l);
  ASSERT_TRUE(p.conn && p.peer->fd >= 0);
  // Three staged pieces total 12288 bytes, under the 64 KiB bound, so nothing may be readable yet.
  // After the 5-byte write the peer must get exactly 12293 bytes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(p.more().writeMore(streamBytes(4096u * i, 4096)).err);
  }
  EXPECT_FALSE(readableNow(p.peer->fd)) << "a piece went out before the write";
  base::IoResult r = p.conn->write(streamBytes(3 * 4096, 5));
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 5u) << "the write counts its own bytes only";
  EXPECT_TRUE(recvExactly(p.peer->fd, 3 * 4096 + 5) == streamBytes(0, 3 * 4096 + 5));
  EXPECT_FALSE(readableNow(p.peer->fd)) << "staged bytes sent twice";
}

// close() drops what is staged: the next write fails as any write after
// close() does, and nothing of the staged pieces reaches the peer, then or
// later.
TEST(TcpWriteMore, CloseDropsStagedPieces) {
  Listener l("127.0.0.1");
  TcpPair p = connectTo(l);
  ASSERT_TRUE(p.conn && p.peer->fd >= 0);
  // The remote address comes from the listener and is built before close, for comparison after it.
  const std::string closedText = "write tcp " + p.tcp().localAddress() + "->" + l.address() +
                                 ": use of closed network connection";
  ASSERT_FALSE(p.more().writeMore(streamBytes(0, 4096)).err);
  ASSERT_FALSE(p.conn->close());

  struct Case {
    const char* what;
    bool more;
    std::size_t size;
  };
  // Each case runs after close: plain writes, an empty write, and writeMore both under and past
  // the bound (70000 > 65536, which would otherwise send). All must fail with n 0.
  const Case cases[] = {
      {"write", false, 10},
      {"empty write", false, 0},
      {"writeMore within the bound", true, 10},
      {"writeMore past the bound", true, 70000},
      {"write after writeMore", false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> piece = streamBytes(0, c.size);
    base::IoResult r = c.more ? p.more().writeMore(piece) : p.conn->write(piece);
    EXPECT_TRUE(base::is(r.err, base::kClosed)) << r.err.message();
    EXPECT_EQ(r.err.message(), closedText);
    EXPECT_EQ(r.n, 0u);
  }
  std::uint8_t buf[16];
  // recv returning 0 means an orderly FIN with no data, so the 4096 staged bytes were discarded.
  EXPECT_EQ(::recv(p.peer->fd, buf, sizeof buf, 0), 0) << "the peer sees the end, no byte";
}

// readScatter must fill first before writing into second, and it must leave unused room at the
// 0xEE sentinel. In "into both", 10 bytes arrive, first holds 4, second holds the next 6, and 10
// of second's 16 stay untouched.
TEST(TcpReadScatter, FillsFirstThenSecond) {
  struct Case {
    const char* what;
    std::size_t sent, first, second;
  };
  const Case cases[] = {
      {"into both", 10, 4, 16},
      {"a short arrival leaves second untouched", 3, 8, 8},
      {"exactly first", 8, 8, 8},
      {"exactly both", 16, 8, 8},
      {"more than both: the rest stays for the next read", 40, 8, 8},
      {"no second buffer", 10, 4, 0},
  };
  Listener l("127.0.0.1");
  constexpr std::uint8_t kUntouched = 0xEE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpPair p = connectTo(l);
    ASSERT_TRUE(p.conn && p.peer->fd >= 0);
    const std::vector<std::uint8_t> sent = streamBytes(1, c.sent);  // no byte equals kUntouched
    ASSERT_EQ(::send(p.peer->fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(c.sent));
    pollfd pf{p.tcp().nativeHandle(), POLLIN, 0};
    // The poll waits until bytes are readable, so readScatter does not block.
    ASSERT_EQ(::poll(&pf, 1, 10000), 1);

    std::vector<std::uint8_t> first(c.first, kUntouched), second(c.second, kUntouched);
    base::IoResult r = p.scatter().readScatter(first, second);
    ASSERT_FALSE(r.err) << r.err.message();
    // The expected count is capped by total room; for example 40 sent into 8 + 8 gives 16, leaving
    // 24 for the follow-up read.
    const std::size_t n = std::min(c.sent, c.first + c.second);
    ASSERT_EQ(r.n, n);
    std::vector<std::uint8_t> want(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(n));
    want.resize(c.first + c.second, kUntouched);
    std::vector<std::uint8_t> gotBoth = first;
    gotBoth.insert(gotBoth.end(), second.begin(), second.end());
    EXPECT_TRUE(gotBoth == want) << "bytes out of place, or untouched room written";

    if (c.sent > n) {
      std::uint8_t rest[64];
      base::IoResult r2 = p.conn->read(rest);
      ASSERT_FALSE(r2.err) << r2.err.message();
      // Only the r2.n bytes that read returned are compared, starting right after the scattered
      // part.
      EXPECT_TRUE(std::equal(rest, rest + r2.n, sent.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

// After the peer's FIN, readScatter reports EOF with n 0 like read does; after close it reports
// kClosed.
TEST(TcpReadScatter, EndOfStreamAndClose) {
  Listener l("127.0.0.1");
  TcpPair p = connectTo(l);
  ASSERT_TRUE(p.conn && p.peer->fd >= 0);
  ::shutdown(p.peer->fd, SHUT_WR);
  std::uint8_t a[4], b[4];
  base::IoResult r = p.scatter().readScatter(a, b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.sameAs(base::kEOF)) << r.err.message();
  ASSERT_FALSE(p.conn->close());
  r = p.scatter().readScatter(a, b);
  EXPECT_TRUE(base::is(r.err, base::kClosed)) << r.err.message();
}

// A reader taking scattered reads while a writer stages and sends, through
// a peer that echoes: for ThreadSanitizer, and for bytes out of order.
TEST(TcpWriteMore, ConcurrentScatterReadsAndStagedWrites) {
  Listener l("127.0.0.1");
  TcpPair p = connectTo(l);
  ASSERT_TRUE(p.conn && p.peer->fd >= 0);
  const int echoFd = p.peer->fd;
  // The echo loops over partial sends, and MSG_NOSIGNAL keeps a vanished reader from raising
  // SIGPIPE. It stops on EOF or an error, then half-closes.
  std::thread echo([echoFd] {
    std::vector<std::uint8_t> buf(20000);
    for (;;) {
      ssize_t n = ::recv(echoFd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w =
            ::send(echoFd, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(echoFd, SHUT_WR);
  });

  // There are 64 frames of 8 × 4096 plus a final write of 8 + i. That is 2097152 + 2528 = 2099680
  // bytes in all.
  constexpr int kFrames = 64;
  std::vector<WriteOp> ops;
  for (int i = 0; i < kFrames; ++i) ops = join(std::move(ops), pieces(8, 4096, 8 + i));
  std::size_t total = 0;
  for (const WriteOp& op : ops) total += op.size;
  base::Error writeErr;
  std::thread writer([&] {
    std::size_t offset = 0;
    for (const WriteOp& op : ops) {
      const std::vector<std::uint8_t> piece = streamBytes(offset, op.size);
      base::IoResult r = op.more ? p.more().writeMore(piece) : p.conn->write(piece);
      if (r.err) {
        writeErr = r.err;
        return;
      }
      offset += op.size;
    }
  });
  std::vector<std::uint8_t> got;
  got.reserve(total);
  std::vector<std::uint8_t> first(5000), second(3000);
  base::Error readErr;
  // Reading runs on the main thread while the writer runs on its own, so both sides of the
  // connection are in use at once. Each call takes at most 5000 + 3000 bytes; r.n up to 5000 came
  // into first and the rest into second.
  while (got.size() < total && !readErr) {
    base::IoResult r = p.scatter().readScatter(first, second);
    const std::size_t inFirst = std::min(r.n, first.size());
    got.insert(got.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(inFirst));
    got.insert(got.end(), second.begin(),
               second.begin() + static_cast<std::ptrdiff_t>(r.n - inFirst));
    readErr = r.err;
  }
  writer.join();
  ::shutdown(echoFd, SHUT_RD);
  echo.join();
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_FALSE(readErr) << readErr.message();
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(got == streamBytes(0, total)) << "bytes changed on the way";
}

}  // namespace
}  // namespace net
