// SOCKS5 through a real microsocks and through scripted SOCKS servers.

#include "platform/net/socks5.h"

#include <gtest/gtest.h>

#include <mutex>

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
using testsupport::proxies::recvExactly;
using testsupport::proxies::sendAll;
using testsupport::proxies::writeString;

// Each test dials under a 20-second deadline, so a stuck exchange fails instead of hanging.
class Socks5Test : public ::testing::Test {
 protected:
  base::Derived dial_ = base::withTimeout(base::Context::background(), 20s);
  const base::Context& ctx() { return dial_.ctx; }
};

// Every pairing of scheme and target form is dialled, including an IPv4-mapped IPv6 literal. {}
// leaves every ProxyDialOptions field at its default.
TEST_F(Socks5Test, ThroughMicrosocksByAddressAndByName) {
  auto echo = testsupport::proxies::startEchoServer();
  auto proxy = ChildProxy::microsocks();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  const std::string port = std::to_string(echo->port());
  for (std::string scheme : {"socks5", "socks5h"}) {
    // "localhost" goes to the proxy unresolved, and the proxy resolves it.
    for (std::string target :
         {"127.0.0.1:" + port, "localhost:" + port, "[::ffff:127.0.0.1]:" + port}) {
      auto conn =
          dialThroughProxy(ctx(), mustParse(scheme + "://" + proxy.value()->address()), target, {});
      ASSERT_TRUE(conn.ok()) << scheme << " " << target << ": " << conn.error().message();
      expectEcho(*conn.value(), scheme + " to " + target);
    }
  }
}

TEST_F(Socks5Test, MicrosocksWithUsernameAndPassword) {
  auto echo = testsupport::proxies::startEchoServer();
  // The password holds a colon, so the URL below escapes it as %3A, and the client must decode it
  // before sending.
  auto proxy = ChildProxy::microsocks(ChildProxy::Credentials{"bob", "pa:ss"});
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  const std::string addr = proxy.value()->address();

  auto conn =
      dialThroughProxy(ctx(), mustParse("socks5h://bob:pa%3Ass@" + addr), echo->address(), {});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  expectEcho(*conn.value(), "authenticated");

  // A wrong password fails at the authentication step. A URL with no credentials offers no method
  // that this proxy accepts.
  auto wrong = dialThroughProxy(ctx(), mustParse("socks5://bob:nope@" + addr), echo->address(), {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "socks5 proxy " + addr + ": username/password authentication failed");

  auto none = dialThroughProxy(ctx(), mustParse("socks5://" + addr), echo->address(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "socks5 proxy " + addr + ": no acceptable authentication methods");
}

// The closed server's port refuses connections, so microsocks answers with reply code 5, which the
// message shows as "connection refused".
TEST_F(Socks5Test, MicrosocksReportsARefusedTarget) {
  std::string gone;
  {
    LoopbackServer closed([](int) {});
    gone = closed.address();
  }
  auto proxy = ChildProxy::microsocks();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  auto conn = dialThroughProxy(ctx(), mustParse("socks5://" + proxy.value()->address()), gone, {});
  ASSERT_FALSE(conn.ok());
  auto* reply = base::as<Socks5ReplyError>(conn.error());
  ASSERT_NE(reply, nullptr) << conn.error().message();
  EXPECT_EQ(reply->code(), 5);
  EXPECT_EQ(conn.error().message(), "socks5 proxy " + proxy.value()->address() + ": connect to " +
                                        gone + ": connection refused");
}

// A scripted SOCKS server: records what the client sent in each step and
// answers with the given bytes.
struct ScriptedSocks {
  struct Script {
    // The default method reply and the ten-byte connect reply are ones the client accepts, as the
    // success cases show. Each case replaces only what it tests.
    std::string methodReply = std::string("\x05\x00", 2);
    std::string authReply;  // sent after reading an RFC 1929 request, when set
    std::string connectReply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
    std::string behindReply;  // the target's first bytes, in the same write
    // When set, the server returns right after the connect reply instead of draining, so the
    // client meets EOF if it expects more bytes.
    bool closeAfterReply = false;
  };
  Script script;
  std::mutex mu;
  // Each field holds the bytes last received at that step. mu guards them, because serve writes
  // them on the server's side while get reads them from the test.
  std::string greeting, auth, request;
  LoopbackServer server{[this](int fd) { serve(fd); }};

  explicit ScriptedSocks(Script s) : script(std::move(s)) {}

  // The greeting is a version byte, a count, then that many method bytes; the count in head[1]
  // decides how many more bytes to read.
  void serve(int fd) {
    std::string head, more;
    if (!recvExactly(fd, 2, head) || !recvExactly(fd, static_cast<unsigned char>(head[1]), more)) {
      return;
    }
    record(greeting, head + more);
    if (!sendAll(fd, script.methodReply)) return;
    // The auth request is read only when authReply is set: version, user length and user, then
    // password length and password.
    if (!script.authReply.empty()) {
      std::string a, ulen, user, plen, pass;
      if (!recvExactly(fd, 1, a) || !recvExactly(fd, 1, ulen) ||
          !recvExactly(fd, static_cast<unsigned char>(ulen[0]), user) ||
          !recvExactly(fd, 1, plen) ||
          !recvExactly(fd, static_cast<unsigned char>(plen[0]), pass)) {
        return;
      }
      record(auth, a + ulen + user + plen + pass);
      if (!sendAll(fd, script.authReply)) return;
    }
    std::string req, addr;
    if (!recvExactly(fd, 4, req)) return;
    // The address length comes from the type in req[3]: 1 gives 4 bytes, 4 gives 16, and 3 gives a
    // length byte then that many bytes. Any other type reads no address, just the 2 port bytes.
    // For "relay.example" the length byte is 13, so 15 more bytes are read.
    std::size_t addrLen = req[3] == 1 ? 4 : req[3] == 4 ? 16 : 0;
    if (req[3] == 3) {
      std::string len;
      if (!recvExactly(fd, 1, len)) return;
      req += len;
      addrLen = static_cast<unsigned char>(len[0]);
    }
    if (!recvExactly(fd, addrLen + 2, addr)) return;
    record(request, req + addr);
    // The reply and behindReply go out in one write, so a client that read past the reply would
    // swallow the banner.
    if (!sendAll(fd, script.connectReply + script.behindReply)) return;
    if (!script.closeAfterReply) testsupport::proxies::drainUntilClosed(fd);
  }
  void record(std::string& field, const std::string& bytes) {
    std::lock_guard<std::mutex> g(mu);
    field = bytes;
  }
  std::string get(const std::string& field) {
    std::lock_guard<std::mutex> g(mu);
    return field;
  }
};

// Each int is narrowed to char, so values 0 to 255 become raw bytes in the given order.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(Socks5Test, ExactBytesOnTheWire) {
  struct Case {
    std::string proxyUser;  // user information in the proxy URL
    std::string target;
    std::string greeting, auth, request;
  };
  // Without credentials the greeting offers one method, and with them two. Names are sent as type
  // 3 with a length byte (13 for "relay.example"), IPv4 targets as type 1 with 4 bytes, and IPv6
  // targets as type 4 with 16. The auth step prefixes user and password with their lengths, 4 and
  // 2.
  const Case cases[] = {
      {"", "relay.example:443", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 3, 13}) + "relay.example" + bytes({0x01, 0xbb})},
      {"", "192.0.2.7:8443", bytes({5, 1, 0}), "", bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x20, 0xfb})},
      {"", "[2001:db8::1]:80", bytes({5, 1, 0}), "",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"user:pw@", "relay.example:443", bytes({5, 2, 0, 2}),
       bytes({1, 4}) + "user" + bytes({2}) + "pw",
       bytes({5, 1, 0, 3, 13}) + "relay.example" + bytes({0x01, 0xbb})},
  };
  for (const Case& c : cases) {
    ScriptedSocks::Script script;
    if (!c.auth.empty()) {
      // The server picks method 2, which the client offered because the URL has credentials, and
      // then accepts them.
      script.methodReply = bytes({5, 2});
      script.authReply = bytes({1, 0});
    }
    script.behindReply = "BANNER";
    ScriptedSocks socks(script);
    auto conn = dialThroughProxy(
        ctx(), mustParse("socks5h://" + c.proxyUser + socks.server.address()), c.target, {});
    ASSERT_TRUE(conn.ok()) << c.target << ": " << conn.error().message();
    EXPECT_EQ(socks.get(socks.greeting), c.greeting);
    EXPECT_EQ(socks.get(socks.auth), c.auth);
    EXPECT_EQ(socks.get(socks.request), c.request);
    // The reply is consumed exactly: the target's first bytes come next.
    auto banner = readExactly(*conn.value(), 6);
    ASSERT_TRUE(banner.ok()) << banner.error().message();
    EXPECT_EQ(banner.value(), "BANNER");
  }
}

// The bound address in the reply can be a length-prefixed name or 16 bytes of IPv6. The client
// must skip exactly that much, so "X" is the next byte read.
TEST_F(Socks5Test, ReplyWithDomainOrIPv6BoundAddressIsConsumed) {
  for (std::string reply : {bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 1}),
                            bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 1})}) {
    ScriptedSocks::Script script;
    script.connectReply = reply;
    script.behindReply = "X";
    ScriptedSocks socks(script);
    auto conn = dialThroughProxy(ctx(), mustParse("socks5://" + socks.server.address()),
                                 "relay.example:443", {});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto first = readExactly(*conn.value(), 1);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), "X");
  }
}

TEST_F(Socks5Test, FailuresGiveClearErrors) {
  struct Case {
    ScriptedSocks::Script script;
    std::string want;  // behind "socks5 proxy ADDR: "
    int replyCode;     // 0: not a reply error
  };
  ScriptedSocks::Script refused;
  refused.connectReply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
  ScriptedSocks::Script general;
  general.connectReply = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  ScriptedSocks::Script odd;
  odd.connectReply = bytes({5, 0x2a, 0, 1, 0, 0, 0, 0, 0, 0});
  ScriptedSocks::Script noMethod;
  noMethod.methodReply = bytes({5, 0xff});
  ScriptedSocks::Script wrongVersion;
  wrongVersion.methodReply = bytes({4, 0});
  ScriptedSocks::Script unaskedAuth;
  unaskedAuth.methodReply = bytes({5, 2});
  ScriptedSocks::Script shortReply;
  shortReply.connectReply = bytes({5, 0, 0});
  shortReply.closeAfterReply = true;
  ScriptedSocks::Script badAtyp;
  badAtyp.connectReply = bytes({5, 0, 0, 9});
  // The second byte of a connect reply becomes the Socks5ReplyError code and picks the message,
  // with 42 falling to "unknown reply code 42". The other cases fail outside a complete connect
  // reply and carry no code. unaskedAuth picks method 2 although no credentials were offered, and
  // shortReply ends after three bytes.
  const Case cases[] = {
      {refused, "connect to relay.example:443: connection refused", 5},
      {general, "connect to relay.example:443: general SOCKS server failure", 1},
      {odd, "connect to relay.example:443: unknown reply code 42", 42},
      {noMethod, "no acceptable authentication methods", 0},
      {wrongVersion, "unexpected protocol version 4", 0},
      {unaskedAuth, "unsupported authentication method 2", 0},
      {shortReply, "reading connect reply: unexpected EOF", 0},
      {badAtyp, "unknown address type 9", 0},
  };
  for (const Case& c : cases) {
    ScriptedSocks socks(c.script);
    auto conn = dialThroughProxy(ctx(), mustParse("socks5://" + socks.server.address()),
                                 "relay.example:443", {});
    ASSERT_FALSE(conn.ok()) << c.want;
    EXPECT_EQ(conn.error().message(), "socks5 proxy " + socks.server.address() + ": " + c.want);
    auto* reply = base::as<Socks5ReplyError>(conn.error());
    // A replyCode of 0 means the error must not be a Socks5ReplyError.
    EXPECT_EQ(reply ? reply->code() : 0, c.replyCode) << c.want;
  }
}

// Nothing is ever sent back, so the 50 ms deadline on the passed context is what ends the dial.
TEST_F(Socks5Test, SignalEndsASilentProxy) {
  LoopbackServer silent(testsupport::proxies::drainUntilClosed);
  auto shortDial = base::withTimeout(base::Context::background(), 50ms);
  auto conn = dialThroughProxy(shortDial.ctx, mustParse("socks5://" + silent.address()),
                               "relay.example:443", {});
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().sameAs(base::kDeadlineExceeded)) << conn.error().message();
}

TEST(Socks5, RefusesWhatCannotBeSent) {
  LoopbackServer never([](int) {});
  auto ctx = base::withTimeout(base::Context::background(), 20s);
  // With ".example" added the name is 264 bytes, more than a single length byte can state.
  const std::string longName(256, 'a');
  auto tooLong = dialThroughProxy(ctx.ctx, mustParse("socks5://" + never.address()),
                                  longName + ".example:443", {});
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().message().find("host name too long for SOCKS5"), std::string::npos)
      << tooLong.error().message();
  // A target with no port is refused, with the target quoted in the message.
  auto noPort =
      dialThroughProxy(ctx.ctx, mustParse("socks5://" + never.address()), "relay.example", {});
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().message(),
            "socks5 proxy " + never.address() + ": invalid target address \"relay.example\"");
}

}  // namespace
}  // namespace net
