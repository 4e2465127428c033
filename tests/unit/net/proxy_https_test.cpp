// https proxies: TLS to the proxy (checked against the trust store, the
// proxy's host as server name), CONNECT inside it, and TLS to the target
// inside the tunnel.

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "platform/net/connect_tunnel.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testsupport::TestCa;
using testsupport::TlsServer;
using testsupport::TlsServerConn;
using testsupport::proxies::ChildProxy;
using testsupport::proxies::expectEcho;
using testsupport::proxies::mustParse;
using testsupport::proxies::readExactly;
using testsupport::proxies::writeString;

// Options with just the handler set; everything else keeps TlsServer's defaults.
TlsServer::Options withHandler(TlsServer::Handler h) {
  TlsServer::Options o;
  o.handler = std::move(h);
  return o;
}

class HttpsProxyTest : public ::testing::Test {
 protected:
  // The TLS test server writes through plain sockets (OpenSSL's socket BIO):
  // a client that has gone must not end the test process with SIGPIPE.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // A fresh CA per test. options() puts its trust store in roots, so only certificates this CA
  // issues pass the check on the proxy.
  TestCa ca_;
  base::Derived dial_ = base::withTimeout(base::Context::background(), 20s);
  const base::Context& ctx() { return dial_.ctx; }
  ProxyDialOptions options() {
    ProxyDialOptions o;
    o.roots = ca_.trustStore();
    o.userAgent = "varnod-test/1";
    return o;
  }
};

// TLS inside TLS: a TLS front (the https proxy's TLS end) before tinyproxy,
// which CONNECTs to a TLS echo server.
TEST_F(HttpsProxyTest, TlsToTheTargetInsideTlsToTheProxy) {
  auto tinyproxy = ChildProxy::tinyproxy();
  ASSERT_TRUE(tinyproxy.ok()) << tinyproxy.error().message();
  TlsServer front(ca_.issueServer({"localhost"}, {"127.0.0.1"}),
                  withHandler(TlsServer::forwardTo(tinyproxy.value()->address())));
  TlsServer target(ca_.issueServer({"relay.test"}, {"127.0.0.1"}));

  // The proxy's host is the server name: an IP address (no SNI) and a name.
  for (std::string proxyHost : {"127.0.0.1", "localhost"}) {
    const std::string proxy = "https://" + proxyHost + ":" + std::to_string(front.port());
    auto tunnel = dialThroughProxy(ctx(), mustParse(proxy), target.address(), options());
    ASSERT_TRUE(tunnel.ok()) << proxy << ": " << tunnel.error().message();

    TlsOptions inner;
    inner.serverName = "127.0.0.1";
    inner.roots = ca_.trustStore();
    // The tunnel is moved into tlsClient, which runs the second handshake over it, and from then
    // on the relay owns the tunnel.
    auto relay = tlsClient(ctx(), std::move(tunnel).value(), inner);
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    expectEcho(*relay.value(), "TLS in TLS via " + proxyHost);
    EXPECT_TRUE(relay.value()->close().ok());
  }
  // One ClientHello per dial, in loop order. There is no SNI when the proxy host is an IP address,
  // SNI is the name otherwise, and no ALPN is offered to the proxy.
  auto hellos = front.clientHellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_FALSE(hellos[0].sniPresent) << "no SNI for an IP address";
  EXPECT_TRUE(hellos[1].sniPresent);
  EXPECT_EQ(hellos[1].sni, "localhost");
  EXPECT_FALSE(hellos[1].alpnOffered);
}

TEST_F(HttpsProxyTest, ProxyCertificateIsChecked) {
  TestCa other("some other CA");
  struct Case {
    std::string name;
    testsupport::IssuedCert cert;
  };
  // The first certificate comes from a CA not in roots. The second comes from the trusted CA but
  // names neither the host nor the address being dialled.
  const Case cases[] = {
      {"untrusted issuer", other.issueServer({"localhost"}, {"127.0.0.1"})},
      {"wrong host", ca_.issueServer({"elsewhere.test"}, {"127.0.0.2"})},
  };
  for (const Case& c : cases) {
    // idle() is enough as the handler, since the handshake fails before any request could be read.
    TlsServer front(c.cert, withHandler(TlsServer::idle()));
    auto tunnel = dialThroughProxy(ctx(), mustParse("https://" + front.address()), "relay.test:443",
                                   options());
    ASSERT_FALSE(tunnel.ok()) << c.name;
    EXPECT_NE(base::as<CertificateError>(tunnel.error()), nullptr) << tunnel.error().message();
    EXPECT_TRUE(
        tunnel.error().message().starts_with("TLS handshake with proxy " + front.address() + ": "))
        << tunnel.error().message();
  }
}

// A scripted https proxy: checks the CONNECT request it reads through TLS
// and answers 200 with the target's first bytes in the same record.
TEST_F(HttpsProxyTest, ScriptedConnectOverTls) {
  std::mutex mu;
  std::string request;
  TlsServer front(ca_.issueServer({}, {"127.0.0.1"}), withHandler([&](TlsServerConn& conn) {
                    std::string head;
                    std::uint8_t b;
                    // Reads one byte at a time, so the handler stops exactly at the blank line and
                    // takes none of what follows.
                    while (!head.ends_with("\r\n\r\n") && conn.readFull(std::span(&b, 1)).ok()) {
                      head.push_back(static_cast<char>(b));
                    }
                    {
                      std::lock_guard<std::mutex> g(mu);
                      request = head;
                    }
                    // The target's first bytes go out in the same write as the 200 head, so the
                    // client must hand them on rather than drop them along with the head.
                    const std::string reply = "HTTP/1.1 200 OK\r\n\r\nfirst";
                    (void)conn.writeAll(std::span(
                        reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
                    std::uint8_t buf[256];
                    for (;;) {
                      auto r = conn.read(buf);
                      if (r.err || conn.writeAll(std::span(buf, r.n))) return;
                    }
                  }));
  auto tunnel = dialThroughProxy(ctx(), mustParse("https://u:p@" + front.address()),
                                 "relay.test:443", options());
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
  {
    std::lock_guard<std::mutex> g(mu);
    // "u:p" in the proxy URL becomes the Proxy-Authorization line.
    EXPECT_EQ(request,
              "CONNECT relay.test:443 HTTP/1.1\r\n"
              "Host: relay.test:443\r\n"
              "User-Agent: varnod-test/1\r\n"
              "Proxy-Authorization: Basic dTpw\r\n"
              "\r\n");
  }
  auto first = readExactly(*tunnel.value(), 5);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value(), "first");
  expectEcho(*tunnel.value(), "and then the stream");
}

// dialProxy opens only the connection to the proxy: TLS for https and plain TCP for http. The echo
// returns just what was written, so dialProxy adds no bytes of its own.
TEST_F(HttpsProxyTest, DialProxyOpensTheConnectionToTheProxyItself) {
  TlsServer tlsEcho(ca_.issueServer({}, {"127.0.0.1"}));
  auto secure = dialProxy(ctx(), mustParse("https://" + tlsEcho.address()), options());
  ASSERT_TRUE(secure.ok()) << secure.error().message();
  expectEcho(*secure.value(), "GET http://relay.test/ HTTP/1.1\r\n\r\n");

  auto plainEcho = testsupport::proxies::startEchoServer();
  auto plain = dialProxy(ctx(), mustParse("http://" + plainEcho->address()), options());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  expectEcho(*plain.value(), "GET http://relay.test/ HTTP/1.1\r\n\r\n");
}

TEST_F(HttpsProxyTest, StalledTlsHandshakeWithProxyEndsAtItsBound) {
  TlsServer::Options stall;
  // The server accepts the TCP connection but never answers the handshake.
  stall.handshake = false;
  TlsServer front(ca_.issueServer({}, {"127.0.0.1"}), stall);
  ProxyDialOptions opts = options();
  // 50 ms is far below the fixture's 20 seconds, so kHandshakeTimeout can only come from
  // tlsHandshakeTimeout.
  opts.tlsHandshakeTimeout = 50ms;
  auto tunnel =
      dialThroughProxy(ctx(), mustParse("https://" + front.address()), "relay.test:443", opts);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_TRUE(base::is(tunnel.error(), kHandshakeTimeout)) << tunnel.error().message();
}

}  // namespace
}  // namespace net
