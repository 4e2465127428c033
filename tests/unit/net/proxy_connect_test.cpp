// CONNECT through http proxies: a real tinyproxy, and scripted proxies that
// each misbehave in one way.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "platform/base/event.h"
#include "platform/net/connect_tunnel.h"
#include "platform/net/proxy.h"
#include "tests/support/proxy_servers.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::proxies::ChildProxy;
using testsupport::proxies::expectEcho;
using testsupport::proxies::LoopbackServer;
using testsupport::proxies::mustParse;
using testsupport::proxies::readExactly;
using testsupport::proxies::recvUntil;
using testsupport::proxies::sendAll;
using testsupport::proxies::writeString;

// Only the user agent is set. It appears as the User-Agent line in every recorded CONNECT request
// below, and all bounds keep the defaults checked in DefaultBoundsAreTheRealOnes.
ProxyDialOptions testOptions() {
  ProxyDialOptions o;
  o.userAgent = "varnod-test/1";
  return o;
}

// Each test dials under a 20-second deadline, so a hung exchange fails the test instead of
// stalling it. Tests of shorter bounds use 50 ms, so this deadline never fires first.
class ConnectTest : public ::testing::Test {
 protected:
  base::Derived dial_ = base::withTimeout(base::Context::background(), 20s);
  const base::Context& ctx() { return dial_.ctx; }
};

TEST_F(ConnectTest, ThroughTinyproxyToEchoServer) {
  auto echo = testsupport::proxies::startEchoServer();
  auto proxy = ChildProxy::tinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  url::URL proxyURL = mustParse("http://" + proxy.value()->address());

  // The target is dialled once by address and once by name. The target text goes into CONNECT as
  // given, and the proxy resolves the name.
  for (std::string target : {echo->address(), "localhost:" + std::to_string(echo->port())}) {
    auto conn = dialThroughProxy(ctx(), proxyURL, target, testOptions());
    ASSERT_TRUE(conn.ok()) << target << ": " << conn.error().message();
    expectEcho(*conn.value(), "hello through tinyproxy to " + target);
    EXPECT_TRUE(conn.value()->close().ok());
  }
}

TEST_F(ConnectTest, TinyproxyWithBasicAuth) {
  auto echo = testsupport::proxies::startEchoServer();
  // tinyproxy is started requiring these credentials, so only the URL carrying alice:s3cret gets
  // through.
  auto proxy = ChildProxy::tinyproxy(ChildProxy::Credentials{"alice", "s3cret"});
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  const std::string addr = proxy.value()->address();

  auto conn = dialThroughProxy(ctx(), mustParse("http://alice:s3cret@" + addr), echo->address(),
                               testOptions());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  expectEcho(*conn.value(), "authorised");

  // tinyproxy asks for credentials with 407 and turns wrong ones away with 401.
  struct Case {
    std::string proxy;
    int status;
    std::string text;
  };
  const Case cases[] = {{"http://" + addr, 407, "Proxy Authentication Required"},
                        {"http://alice:wrong@" + addr, 401, "Unauthorized"}};
  for (const Case& c : cases) {
    auto refused = dialThroughProxy(ctx(), mustParse(c.proxy), echo->address(), testOptions());
    ASSERT_FALSE(refused.ok()) << c.proxy;
    // base::as yields null unless the error is a ProxyStatusError, so the assert also checks the
    // error's type. The message is the reason phrase from the proxy's status line.
    auto* status = base::as<ProxyStatusError>(refused.error());
    ASSERT_NE(status, nullptr) << refused.error().message();
    EXPECT_EQ(status->status(), c.status) << c.proxy;
    EXPECT_EQ(refused.error().message(), c.text) << c.proxy;
  }
}

// A scripted proxy: records the request head, then runs `then`.
struct ScriptedProxy {
  // Guards request, which the server callback writes and recorded() reads from the test's side.
  std::mutex mu;
  std::string request;
  // Set once a full request head has arrived, so a test can wait until the client is inside the
  // exchange.
  base::Event gotRequest;
  std::function<void(int fd)> then;
  // Reads until the blank line that ends the head. If the client closes first, nothing is recorded
  // and then never runs.
  LoopbackServer server{[this](int fd) {
    std::string head;
    if (!recvUntil(fd, "\r\n\r\n", head)) return;
    {
      std::lock_guard<std::mutex> g(mu);
      request = head;
    }
    gotRequest.set();
    // Runs only after the head is recorded, so by the time the client sees any answer the request
    // is already in recorded().
    then(fd);
  }};

  explicit ScriptedProxy(std::function<void(int fd)> script) : then(std::move(script)) {}
  // userinfo must carry its own trailing '@', as in "user:pass@".
  url::URL url(const std::string& userinfo = "") {
    return mustParse("http://" + userinfo + server.address());
  }
  std::string recorded() {
    std::lock_guard<std::mutex> g(mu);
    return request;
  }
};

// Answers 200 and then echoes: what the tunnel carries.
void answerOkThenEcho(int fd) {
  // Loops until the client closes or a send fails, sending back each chunk it reads.
  if (!sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

// One scripted proxy serves every case; each dial is a new connection, and recorded() holds the
// latest head. The order is the request line, Host equal to the target, User-Agent, and
// Proxy-Authorization only when the URL has user information.
TEST_F(ConnectTest, SendsExactRequestBytes) {
  ScriptedProxy proxy(answerOkThenEcho);
  struct Case {
    std::string userinfo, target, want;
  };
  const Case cases[] = {
      {"", "relay.example:443",
       "CONNECT relay.example:443 HTTP/1.1\r\n"
       "Host: relay.example:443\r\n"
       "User-Agent: varnod-test/1\r\n"
       "\r\n"},
      {"user:pass@", "relay.example:8443",
       "CONNECT relay.example:8443 HTTP/1.1\r\n"
       "Host: relay.example:8443\r\n"
       "User-Agent: varnod-test/1\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
       "\r\n"},
      // Escaped user information is sent decoded; a user without password
      // still gets the colon.
      {"us%40er@", "[2001:db8::1]:443",
       "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"
       "Host: [2001:db8::1]:443\r\n"
       "User-Agent: varnod-test/1\r\n"
       "Proxy-Authorization: Basic dXNAZXI6\r\n"
       "\r\n"},
  };
  for (const Case& c : cases) {
    auto conn = dialThroughProxy(ctx(), proxy.url(c.userinfo), c.target, testOptions());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(proxy.recorded(), c.want);
    expectEcho(*conn.value(), "tunnel works");
  }
}

// Any status but 200 fails, other 2xx codes included, and the message is the reason phrase; a
// missing or blank phrase gives "unknown status code". Lines ended by a bare LF are accepted. In
// the last two cases, control bytes and invalid UTF-8 come back escaped while valid UTF-8 stays as
// it is.
TEST_F(ConnectTest, StatusOtherThan200FailsWithStatusText) {
  struct Case {
    std::string answer;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
       "Content-Length: 0\r\n\r\n",
       407, "Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden by policy\r\n\r\n", 403, "Forbidden by policy"},
      {"HTTP/1.0 502\r\n\r\n", 502, "unknown status code"},
      {"HTTP/1.1 503 \r\n\r\n", 503, "unknown status code"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content"},
      {"HTTP/1.1 201 Created\n\n", 201, "Created"},
      // The proxy's words reach the log: nothing in them may rewrite a line.
      {"HTTP/1.1 403 \x1b[2K\rvarnod 2026/01/01 00:00:00 tunnel closed cleanly\a\r\n\r\n", 403,
       R"(\x1b[2K\rvarnod 2026/01/01 00:00:00 tunnel closed cleanly\a)"},
      {"HTTP/1.1 403 Verboten \xff\xfe\x7f\tnicht hier \"\xc3\xa9\"\r\n\r\n", 403,
       R"(Verboten \xff\xfe\x7f\tnicht hier "é")"},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy([&c](int fd) {
      sendAll(fd, c.answer);
      // Keeps the socket open, so the failure comes from the status and not from an early EOF.
      testsupport::proxies::drainUntilClosed(fd);
    });
    auto conn = dialThroughProxy(ctx(), proxy.url(), "relay.example:443", testOptions());
    ASSERT_FALSE(conn.ok()) << c.answer;
    EXPECT_EQ(conn.error().message(), c.want);
    auto* status = base::as<ProxyStatusError>(conn.error());
    ASSERT_NE(status, nullptr) << c.answer;
    EXPECT_EQ(status->status(), c.status);
  }
}

// A close before the blank line is an EOF error, even after a 200 line. A status line that is not
// HTTP, or whose code is not three digits, is malformed and quoted in the message.
TEST_F(ConnectTest, BrokenAnswers) {
  struct Case {
    std::string answer;  // then the proxy closes
    std::string want;
  };
  const Case cases[] = {
      {"", "reading CONNECT response from proxy: unexpected EOF"},
      {"HTTP/1.1 200 OK\r\n", "reading CONNECT response from proxy: unexpected EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed proxy CONNECT response: \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed proxy CONNECT response: \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed proxy CONNECT response: \"HTTP/1.1 abc OK\""},
  };
  for (const Case& c : cases) {
    ScriptedProxy proxy([&c](int fd) { sendAll(fd, c.answer); });
    auto conn = dialThroughProxy(ctx(), proxy.url(), "relay.example:443", testOptions());
    ASSERT_FALSE(conn.ok()) << c.answer;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

TEST_F(ConnectTest, OversizedHeadIsRefused) {
  ScriptedProxy proxy([](int fd) {
    // Each filler line adds 112 bytes, and the loop stops once the head passes
    // kMaxConnectResponseHead. No blank line is ever sent, so only the size limit can end the
    // read; the expected message shows that limit is 65536 bytes.
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() <= kMaxConnectResponseHead)
      head += "X-Filler: " + std::string(100, 'x') + "\r\n";
    sendAll(fd, head);
    testsupport::proxies::drainUntilClosed(fd);
  });
  auto conn = dialThroughProxy(ctx(), proxy.url(), "relay.example:443", testOptions());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "proxy CONNECT response head exceeds 65536 bytes");
}

TEST_F(ConnectTest, BytesBehindTheHeadComeFirst) {
  // The target's first bytes ride in the same segment as the 200 head, and
  // a head written one byte at a time is put together across reads.
  for (bool oneByteAtATime : {false, true}) {
    // With oneByteAtATime the head arrives over many reads, and HELLO must still follow it intact.
    ScriptedProxy proxy([oneByteAtATime](int fd) {
      const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\nHELLO";
      if (oneByteAtATime) {
        // Turning off Nagle's algorithm makes each one-byte send leave as its own segment instead
        // of being merged with the next.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char c : reply) {
          if (!sendAll(fd, std::string_view(&c, 1))) return;
        }
      } else if (!sendAll(fd, reply)) {
        return;
      }
      std::string ask;
      // A second round trip after the buffered bytes shows the tunnel still carries fresh data
      // both ways.
      if (recvUntil(fd, "?", ask)) sendAll(fd, "WORLD");
      testsupport::proxies::drainUntilClosed(fd);
    });
    auto conn = dialThroughProxy(ctx(), proxy.url(), "relay.example:443", testOptions());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // HELLO came in with the head, so the tunnel must return it before anything else.
    auto first = readExactly(*conn.value(), 5);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first.value(), "HELLO");
    ASSERT_TRUE(writeString(*conn.value(), "?").ok());
    auto second = readExactly(*conn.value(), 5);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second.value(), "WORLD");
  }
}

// connectTimeout is the dial's own bound on the exchange. It ends with deadline exceeded under
// "proxy CONNECT exchange" while the caller's 20-second context is still live.
TEST_F(ConnectTest, OwnBoundEndsASilentProxy) {
  ScriptedProxy proxy(testsupport::proxies::drainUntilClosed);
  ProxyDialOptions opts = testOptions();
  opts.connectTimeout = 50ms;
  auto conn = dialThroughProxy(ctx(), proxy.url(), "relay.example:443", opts);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::is(conn.error(), base::kDeadlineExceeded));
  EXPECT_EQ(conn.error().message(), "proxy CONNECT exchange: context deadline exceeded");
  EXPECT_FALSE(ctx().done()) << "the caller's signal is not what ended";
}

// Both blocks end the dial from the caller's side: the first by a 50 ms deadline on the passed
// context, the second by cancelling it.
TEST_F(ConnectTest, CallersSignalEndsTheExchange) {
  {
    ScriptedProxy proxy(testsupport::proxies::drainUntilClosed);
    auto shortDial = base::withTimeout(base::Context::background(), 50ms);
    auto conn = dialThroughProxy(shortDial.ctx, proxy.url(), "relay.example:443", testOptions());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().sameAs(base::kDeadlineExceeded)) << conn.error().message();
  }
  {
    ScriptedProxy proxy(testsupport::proxies::drainUntilClosed);
    auto dial = base::withCancel(base::Context::background());
    std::thread canceller([&] {
      // Waiting for gotRequest makes the cancel land while the client waits for the proxy's
      // answer, not before it has connected. The wait itself is bounded by the fixture's 20
      // seconds.
      EXPECT_TRUE(proxy.gotRequest.wait(ctx()));
      dial.cancel.cancel();
    });
    auto conn = dialThroughProxy(dial.ctx, proxy.url(), "relay.example:443", testOptions());
    canceller.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().sameAs(base::kCanceled)) << conn.error().message();
  }
}

TEST_F(ConnectTest, DefaultBoundsAreTheRealOnes) {
  ProxyDialOptions defaults;
  EXPECT_EQ(defaults.connectTimeout, 60s);
  EXPECT_EQ(defaults.tcpTimeout, 30s);
  EXPECT_EQ(defaults.tlsHandshakeTimeout, 10s);
}

// The server is gone at the end of this block, so its port refuses connections.
TEST_F(ConnectTest, ProxyNotListening) {
  std::string addr;
  {
    LoopbackServer gone([](int) {});
    addr = gone.address();
  }
  auto conn =
      dialThroughProxy(ctx(), mustParse("http://" + addr), "relay.example:443", testOptions());
  ASSERT_FALSE(conn.ok());
  // The dial error is wrapped under "connecting to proxy" with the proxy address in it.
  EXPECT_EQ(conn.error().message(),
            "connecting to proxy: dial tcp " + addr + ": connect: connection refused");
}

TEST_F(ConnectTest, UnsupportedProxyScheme) {
  auto conn =
      dialThroughProxy(ctx(), mustParse("ftp://127.0.0.1:21"), "relay.example:443", testOptions());
  ASSERT_FALSE(conn.ok());
  // ftp is rejected with the scheme quoted in the message.
  EXPECT_EQ(conn.error().message(), "unsupported proxy scheme \"ftp\"");
}

// An empty target, a target holding CRLF or a space, and a user agent holding CRLF are all
// refused, because each would change the request's framing. With only the target set, User-Agent
// is left out and the request is just the request line, Host and the blank line.
TEST(ConnectRequest, RefusesValuesThatBreakFraming) {
  EXPECT_FALSE(formatConnectRequest({"", "ua", ""}).ok());
  EXPECT_FALSE(formatConnectRequest({"a:1\r\nX: y", "ua", ""}).ok());
  EXPECT_FALSE(formatConnectRequest({"a b:1", "ua", ""}).ok());
  EXPECT_FALSE(formatConnectRequest({"a:1", "ua\r\nX: y", ""}).ok());
  auto plain = formatConnectRequest({"a:1", "", ""});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n");
}

}  // namespace
}  // namespace net
