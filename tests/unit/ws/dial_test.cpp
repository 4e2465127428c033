// The relay dial against loopback servers that each play one script, over TLS
// with a CA made at test time, and through real proxies (tinyproxy,
// microsocks).

#include "platform/ws/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/base/event.h"
#include "platform/http/client.h"
#include "platform/net/tls.h"
#include "platform/url/url.h"
#include "platform/ws/frame_header.h"
#include "tests/support/growing_bound.h"
#include "tests/support/proxy_servers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_server.h"

namespace ws {
namespace {

using testsupport::kSampleKey;
using testsupport::ScriptedPeer;
using testsupport::ScriptedServer;
using testsupport::switchingProtocols;
using namespace std::chrono_literals;

const http::Header kBearer{{"Authorization", {"Bearer t0ken"}}};

base::Error sampleNonce(std::span<std::uint8_t> buf) {
  EXPECT_EQ(buf.size(), testsupport::kSampleNonce.size());
  std::memcpy(buf.data(), testsupport::kSampleNonce.data(), buf.size());
  return base::Error();
}

class DialTest : public ::testing::Test {
 protected:
  // Deterministic key, no proxy from the environment, the test CA trusted.
  DialOptions options() const {
    DialOptions o;
    o.random = sampleNonce;
    o.proxy = net::ProxyConfig{};
    o.roots = ca_.trustStore();
    return o;
  }

  ScriptedServer::Options tls(std::vector<std::string> names, const char* host = "127.0.0.1") {
    ScriptedServer::Options o;
    o.host = host;
    o.tls = testsupport::serverContext(ca_.issueServer(std::move(names)));
    return o;
  }

  // Reads one message from a fresh relay connection.
  static std::string firstMessage(RelayConn& conn) {
    base::Result<int> type = conn.nextMessage(base::Context::background());
    EXPECT_TRUE(type.ok()) << type.error().message();
    std::string out;
    for (;;) {
      std::uint8_t buf[64];
      MessageRead r = conn.readMessage(buf, base::Context::background());
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.end || r.err) break;
    }
    return out;
  }

  // A server for a URL with this scheme: TLS for localhost under wss.
  ScriptedServer::Options serving(const std::string& scheme) {
    return scheme == "wss" ? tls({"localhost"}) : ScriptedServer::Options();
  }

  // The request line and Host field of the first request the relay took.
  static std::string requestStart(ScriptedServer& relay) {
    const std::string request = relay.requests()[0];
    return request.substr(0, request.find("User-Agent"));
  }

  testsupport::TestCa ca_;
};

std::string frame(std::string_view payload) {  // an unmasked binary frame
  std::string f = {'\x82', static_cast<char>(payload.size())};
  return f + std::string(payload);
}

TEST_F(DialTest, SendsTheUpgradeRequestAndHandsTheConnectionOver) {
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols() + frame("hello")));
  http::Header header = kBearer;
  header.add("sec-websocket-key", "replaced by the dial's own");
  header.add("Upgrade", "h2c");
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(),
           "ws://" + relay.address() + "?role=device&session=s1#never-sent", header, options());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(relay.waitForRequests(1));
  EXPECT_EQ(relay.requests()[0],
            "GET /?role=device&session=s1 HTTP/1.1\r\n"
            "Host: " +
                relay.address() +
                "\r\n"
                "User-Agent: varnod/1\r\n"
                "Authorization: Bearer t0ken\r\n"
                "Connection: Upgrade\r\n"
                "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-Websocket-Version: 13\r\n"
                "Upgrade: websocket\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n");
  // The relay's first frame came in the same segment as its 101 response.
  EXPECT_EQ(firstMessage(*conn.value()), "hello");
}

TEST_F(DialTest, CapitalSchemeOverTls) {
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols() + frame("over tls")),
                       tls({"localhost"}));
  const std::string host = "localhost:" + std::to_string(relay.port());
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "WSS://" + host + "/tunnel?session=s1", kBearer, options());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(relay.waitForRequests(1));
  EXPECT_EQ(requestStart(relay), "GET /tunnel?session=s1 HTTP/1.1\r\nHost: " + host + "\r\n");
  EXPECT_EQ(firstMessage(*conn.value()), "over tls");
}

TEST_F(DialTest, UntrustedRelayCertificateFails) {
  testsupport::TestCa other("another root");
  ScriptedServer::Options o;
  o.tls = testsupport::serverContext(other.issueServer({"localhost"}));
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols()), o);
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "wss://localhost:" + std::to_string(relay.port()) + "/",
           kBearer, options());
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(base::as<net::CertificateError>(conn.error()), nullptr) << conn.error().message();
  EXPECT_EQ(relay.requests().size(), 0u);
}

TEST_F(DialTest, ResponseChecks) {
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept;
  struct Case {
    const char* why;
    std::string statusLine;
    std::string fields;
    std::string message;  // behind "failed to WebSocket dial: "; "" when the dial succeeds
  };
  const Case cases[] = {
      {"all good", "101 Switching Protocols", good, ""},
      {"status", "200 OK", good + "Content-Length: 0\r\n",
       "expected handshake response status code 101 but got 200"},
      {"status first", "403 Forbidden", "Content-Length: 0\r\n",
       "expected handshake response status code 101 but got 403"},
      {"Connection with keep-alive", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + accept, ""},
      {"Connection in lower case", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: upgrade\r\n" + accept, ""},
      {"Connection on a second line", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: Upgrade\r\n" + accept, ""},
      {"Connection without Upgrade", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: keep-alive\r\n" + accept,
       "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"Connection absent", "101 Switching Protocols", "Upgrade: websocket\r\n" + accept,
       "WebSocket protocol violation: Connection header \"\" does not contain Upgrade"},
      {"Upgrade in mixed case", "101 Switching Protocols",
       "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + accept, ""},
      {"Upgrade other", "101 Switching Protocols",
       "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept,
       "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket"},
      {"accept differs in case", "101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept "
       "\"S3pPLMBiTxaQ9kYGzzhZRbK+xOo=\", key \"dGhlIHNhbXBsZSBub25jZQ==\""},
      {"accept absent", "101 Switching Protocols", "Upgrade: websocket\r\nConnection: Upgrade\r\n",
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"\", key "
       "\"dGhlIHNhbXBsZSBub25jZQ==\""},
      {"empty subprotocol", "101 Switching Protocols", good + "Sec-WebSocket-Protocol:\r\n", ""},
      {"subprotocol", "101 Switching Protocols", good + "Sec-WebSocket-Protocol: chat\r\n",
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"extensions of commas and blanks", "101 Switching Protocols",
       good + "Sec-WebSocket-Extensions: , ,\r\n", ""},
      {"permessage-deflate", "101 Switching Protocols",
       good + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n",
       "WebSocket protocol violation: unsupported extensions from server: "
       "[{name:permessage-deflate params:[client_max_window_bits]}]"},
      {"several extensions on several lines", "101 Switching Protocols",
       good + "Sec-WebSocket-Extensions: x-a,\r\nSec-WebSocket-Extensions: x-b; p=1 ;q\r\n",
       "WebSocket protocol violation: unsupported extensions from server: "
       "[{name:x-a params:[]} {name:x-b params:[p=1 q]}]"},
      {"unprintable bytes in an extension", "101 Switching Protocols",
       good + "Sec-WebSocket-Extensions: x-\xc2\x9b"
              "2K; p=\xff\tq\r\n",
       "WebSocket protocol violation: unsupported extensions from server: "
       R"([{name:x-\u009b2K params:[p=\xff\tq]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer relay(
        ScriptedServer::answer("HTTP/1.1 " + c.statusLine + "\r\n" + c.fields + "\r\n"));
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), "ws://" + relay.address() + "/", kBearer, options());
    if (c.message.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().message();
      continue;
    }
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "failed to WebSocket dial: " + c.message);
    EXPECT_TRUE(relay.waitIdle());  // the refused connection was closed
  }
}

// Checks 1 to 3 accept "websocket" on a later Upgrade line behind an empty
// first one, but the HTTP client hands no connection over for it.
TEST_F(DialTest, NoHandOverWithAnEmptyFirstUpgradeLine) {
  ScriptedServer relay(ScriptedServer::answer(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade:\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"));
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "ws://" + relay.address() + "/", kBearer, options());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: response switches protocols with an empty first Upgrade "
            "field: the connection cannot be taken over");
  EXPECT_TRUE(relay.waitIdle());
}

TEST_F(DialTest, RefusedBodyIsReadUpTo1024BytesAndDropped) {
  const std::string head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5000\r\n\r\n";
  struct Case {
    const char* why;
    std::string body;  // what the relay sends of its 5000 bytes before it stalls
  };
  const Case cases[] = {
      {"whole body", std::string(5000, 'b')},
      // Reading past 1024 bytes would wait for the stalled rest.
      {"exactly 1024 bytes, then a stall", std::string(1024, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer relay(ScriptedServer::answer(head + c.body));
    DialOptions opts = options();
    opts.refusedBodyTimeout = 1h;
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), "ws://" + relay.address() + "/", kBearer, opts);
    EXPECT_EQ(conn.error().message(),
              "failed to WebSocket dial: expected handshake response status code 101 but got 401");
    EXPECT_TRUE(relay.waitIdle());
  }
}

TEST_F(DialTest, RefusedBodyReadingIsBounded) {
  for (const std::string framing : {"Content-Length: 5000\r\n", ""}) {
    SCOPED_TRACE(framing);
    ScriptedServer relay(ScriptedServer::answer("HTTP/1.1 503 Busy\r\n" + framing + "\r\nslow"));
    DialOptions opts = options();
    opts.refusedBodyTimeout = 50ms;
    auto start = std::chrono::steady_clock::now();
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), "ws://" + relay.address() + "/", kBearer, opts);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(conn.error().message(),
              "failed to WebSocket dial: expected handshake response status code 101 but got 503");
    EXPECT_TRUE(relay.waitIdle());
  }
}

TEST_F(DialTest, FailuresBeforeTheNetwork) {
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols()));
  const std::string hostport = relay.address();
  struct Case {
    std::string url;
    std::string message;
  };
  const base::Result<url::URL> unparsable = url::parse("ws://[::1/");
  ASSERT_FALSE(unparsable.ok());
  const Case cases[] = {
      {"ftp://" + hostport + "/", "unexpected url scheme: \"ftp\""},
      {"//" + hostport + "/", "unexpected url scheme: \"\""},
      {"wss+x://" + hostport + "/", "unexpected url scheme: \"wss+x\""},
      {"ws://[::1/", "failed to parse url: " + unparsable.error().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), c.url, kBearer, options());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "failed to WebSocket dial: " + c.message);
  }
  EXPECT_NE(base::as<url::ParseError>(
                dial(base::Context::background(), "ws://[::1/", kBearer, options()).error()),
            nullptr);
  // A connection made before the error would have been accepted by now: the
  // server answers every connect at once.
  EXPECT_EQ(relay.accepted(), 0);
}

TEST_F(DialTest, RandomSourceFailure) {
  const base::Error dry = base::newError("entropy pool dry");
  DialOptions opts = options();
  opts.random = [&](std::span<std::uint8_t>) { return dry; };
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "ws://127.0.0.1:1/", kBearer, opts);
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: failed to generate Sec-WebSocket-Key: entropy pool dry");
  EXPECT_TRUE(base::is(conn.error(), dry));
}

TEST_F(DialTest, DialSignalEndsTheWaitAtOnce) {
  ScriptedServer silent([](ScriptedPeer& peer) { peer.waitClosed(); });
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(ctx, "ws://" + silent.address() + "/t?session=s1", kBearer, options());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(base::is(conn.error(), base::kDeadlineExceeded));
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: failed to send handshake request: Get \"http://" +
                silent.address() + "/t?session=s1\": context deadline exceeded");
  EXPECT_NE(base::as<http::ClientError>(conn.error()), nullptr);
  EXPECT_TRUE(silent.waitIdle());
}

TEST_F(DialTest, SilentTlsHandshakeEndsWithTheDialSignal) {
  ScriptedServer silent([](ScriptedPeer& peer) { peer.waitClosed(); });
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(ctx, "wss://" + silent.address() + "/", kBearer, options());
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: failed to send handshake request: Get \"https://" +
                silent.address() + "/\": context deadline exceeded");
  DialOptions opts = options();
  opts.tlsTimeout = 50ms;
  conn = dial(base::Context::background(), "wss://" + silent.address() + "/", kBearer, opts);
  EXPECT_TRUE(base::is(conn.error(), net::kHandshakeTimeout)) << conn.error().message();
}

// The dial signal bounds the dial alone: its deadline passing later changes
// nothing for the relay connection.
TEST_F(DialTest, ConnectionOutlivesTheDialSignal) {
  base::Event go;
  ScriptedServer relay([&](ScriptedPeer& peer) {
    if (!peer.readRequestHead() || !peer.send(switchingProtocols())) return;
    if (go.wait(base::Context::background())) peer.send(frame("later"));
    peer.waitClosed();
  });
  // Releases the script before the server stops, also when an assertion
  // ends the test early.
  struct SetOnExit {
    base::Event& e;
    ~SetOnExit() { e.set(); }
  } release{go};
  // The dial must finish before its deadline: the deadline grows while a
  // loaded machine did not.
  std::shared_ptr<RelayConn> conn;
  const bool dialled = testsupport::withGrowingBound(100ms, 6400ms, [&](auto bound) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), bound);
    base::Result<std::shared_ptr<RelayConn>> r =
        dial(ctx, "ws://" + relay.address() + "/", kBearer, options());
    if (!r.ok()) {
      if (base::is(r.error(), base::kDeadlineExceeded)) return false;
      ADD_FAILURE() << r.error().message();
      return true;
    }
    conn = r.value();
    ctx.wait();
    return true;
  });
  ASSERT_TRUE(dialled) << "no dial finished within its deadline";
  ASSERT_TRUE(conn);
  go.set();
  EXPECT_EQ(firstMessage(*conn), "later");
  EXPECT_FALSE(conn->isClosed());
}

// Where a redirect leads decides whether the token goes along: to the same
// host on another port it does, unless the redirect leaves TLS for plain
// text. The plain-text request is still made, without the token and without
// a Referer, and a wss location is followed over TLS.
TEST_F(DialTest, RedirectCarriesTheTokenOnlyWhereItStaysAsSafe) {
  struct Case {
    std::string from;  // the first request's scheme
    std::string to;    // the location's scheme
    bool token;
  };
  const Case cases[] = {
      {"wss", "ws", false},
      {"wss", "wss", true},
      {"ws", "ws", true},
      {"ws", "wss", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ScriptedServer target(ScriptedServer::answer(switchingProtocols()), serving(c.to));
    ScriptedServer first(ScriptedServer::answer("HTTP/1.1 302 Found\r\nLocation: " + c.to +
                                                "://localhost:" + std::to_string(target.port()) +
                                                "/plain\r\nContent-Length: 0\r\n\r\n"),
                         serving(c.from));
    const std::string firstURL =
        c.from + "://localhost:" + std::to_string(first.port()) + "/tunnel";
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), firstURL, kBearer, options());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE(first.waitForRequests(1));
    ASSERT_TRUE(target.waitForRequests(1));
    EXPECT_NE(first.requests()[0].find("Authorization: Bearer t0ken\r\n"), std::string::npos);
    const std::string req = target.requests()[0];
    EXPECT_EQ(requestStart(target),
              "GET /plain HTTP/1.1\r\nHost: localhost:" + std::to_string(target.port()) + "\r\n");
    if (c.token) {
      EXPECT_NE(req.find("Authorization: Bearer t0ken\r\n"), std::string::npos) << req;
      const std::string firstScheme = c.from == "wss" ? "https" : "http";
      EXPECT_NE(req.find("Referer: " + firstScheme +
                         "://localhost:" + std::to_string(first.port()) + "/tunnel\r\n"),
                std::string::npos)
          << req;
    } else {
      EXPECT_EQ(req.find("t0ken"), std::string::npos) << req;
      EXPECT_EQ(req.find("Referer"), std::string::npos) << req;
    }
    // The same key on every hop: the final response still answers it.
    EXPECT_NE(req.find("Sec-Websocket-Key: " + std::string(kSampleKey) + "\r\n"),
              std::string::npos);
  }
}

// A plain ws URL through an http proxy: the upgrade request goes to the proxy
// in absolute form; the relay's name is never resolved here.
TEST_F(DialTest, WsThroughAnHttpProxy) {
  ScriptedServer proxy(ScriptedServer::answer(switchingProtocols() + frame("via proxy")));
  DialOptions opts = options();
  opts.proxy->httpProxy = "http://alice:s3cret@" + proxy.address();
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "ws://relay.example:8080/t?session=s1", kBearer, opts);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(proxy.waitForRequests(1));
  EXPECT_EQ(proxy.requests()[0],
            "GET http://relay.example:8080/t?session=s1 HTTP/1.1\r\n"
            "Host: relay.example:8080\r\n"
            "User-Agent: varnod/1\r\n"
            "Authorization: Bearer t0ken\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "Accept-Encoding: gzip\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
            "\r\n");
  EXPECT_EQ(firstMessage(*conn.value()), "via proxy");
}

// A relay name that is not ASCII, over wss through a CONNECT proxy: the
// CONNECT request, the server name, the certificate check and the Host field
// all take its ASCII form. The proxy sends the tunnel to a TLS front before
// the relay, so no name is resolved.
TEST_F(DialTest, WssHostNameInASCIIFormThroughConnect) {
  using namespace testsupport::proxies;
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols() + frame("tunnelled")));
  testsupport::TlsServer front(ca_.issueServer({"xn--bcher-kva.example"}),
                               {.handler = testsupport::TlsServer::forwardTo(relay.address())});
  std::mutex mu;
  std::string connect;
  LoopbackServer proxy([&](int fd) {
    std::string head;
    if (!recvUntil(fd, "\r\n\r\n", head)) return;
    {
      std::lock_guard<std::mutex> g(mu);
      connect = head;
    }
    if (sendAll(fd, "HTTP/1.1 200 OK\r\n\r\n")) (void)forwardTo(fd, front.address());
  });
  DialOptions opts = options();
  opts.proxy->httpsProxy = "http://" + proxy.address();
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "wss://Bücher.example/t?session=s1", kBearer, opts);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(connect,
              "CONNECT xn--bcher-kva.example:443 HTTP/1.1\r\n"
              "Host: xn--bcher-kva.example:443\r\n"
              "User-Agent: varnod/1\r\n"
              "\r\n");
  }
  const std::vector<testsupport::ClientHelloInfo> hellos = front.clientHellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].sni, "xn--bcher-kva.example");
  ASSERT_TRUE(relay.waitForRequests(1));
  EXPECT_EQ(requestStart(relay), "GET /t?session=s1 HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n");
  EXPECT_EQ(firstMessage(*conn.value()), "tunnelled");
}

// A name that has no ASCII form, or whose ASCII form would end or split the
// host (a full-width delimiter maps to its ASCII character), fails the dial
// before anything is sent, through either kind of proxy; the message shows
// the URL as written.
TEST_F(DialTest, RefusedHostNameSendsNothing) {
  auto holds = [](std::string c) {
    return "its ASCII form holds \"" + c + "\", which a host name cannot hold";
  };
  struct Case {
    std::string url;
    std::string shown;  // the URL in the message
    std::string name;   // within the quotes of the message
    std::string reason;
  };
  const Case cases[] = {
      {"ws://bü--cher.example/t?session=s1", "http://b%C3%BC--cher.example/t?session=s1",
       "bü--cher.example", "string contains forbidden two hyphens pattern"},
      {"ws://a\uff0fb.example/t", "http://a%EF%BC%8Fb.example/t", "a\uff0fb.example", holds("/")},
      {"ws://a\uff1fb.bücher.example/t", "http://a%EF%BC%9Fb.b%C3%BCcher.example/t",
       "a\uff1fb.bücher.example", holds("?")},
      {"ws://a\uff03b.example/t", "http://a%EF%BC%83b.example/t", "a\uff03b.example", holds("#")},
      {"ws://a\uff20b.example/t", "http://a%EF%BC%A0b.example/t", "a\uff20b.example", holds("@")},
      {"ws://a\uff1ab.example/t", "http://a%EF%BC%9Ab.example/t", "a\uff1ab.example", holds(":")},
      {"ws://a\uff05b.example/t", "http://a%EF%BC%85b.example/t", "a\uff05b.example", holds("%")},
      {"ws://a\uff3cb.example/t", "http://a%EF%BC%BCb.example/t", "a\uff3cb.example",
       holds("\\\\")},
      {"ws://a\u3000b.example/t", "http://a%E3%80%80b.example/t", "a\\u3000b.example",
       holds(" ")},  // the quoted form escapes a blank that is not ASCII
      // Not port 8080: the URL has no port.
      {"wss://bücher.example\uff1a8080/t", "https://b%C3%BCcher.example%EF%BC%9A8080/t",
       "bücher.example\uff1a8080", holds(":")},
      {"ws://\u0627\u06611.example/t", "http://%D8%A7%D9%A11.example/t", "\u0627\u06611.example",
       "a right-to-left label holds both European and Arabic numbers"},
  };
  ScriptedServer proxy(ScriptedServer::answer(switchingProtocols()));
  DialOptions opts = options();
  opts.proxy->httpProxy = "http://" + proxy.address();
  opts.proxy->httpsProxy = opts.proxy->httpProxy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), c.url, kBearer, opts);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(),
              "failed to WebSocket dial: failed to send handshake request: Get \"" + c.shown +
                  "\": invalid host name \"" + c.name + "\": " + c.reason);
    EXPECT_NE(base::as<http::ClientError>(conn.error()), nullptr);
  }
  EXPECT_EQ(proxy.accepted(), 0);
}

// A redirect to "evil.example／.good.example" (U+FF0F) must not read as one
// to a subdomain of good.example: its ASCII form would name evil.example, and
// the token would go there. The dial fails at that hop; the one request sent
// went to good.example.
TEST_F(DialTest, RedirectToANameThatMapsToADelimiterEndsTheDial) {
  std::atomic<int> connections{0};
  ScriptedServer proxy([&](ScriptedPeer& peer) {
    if (!peer.readRequestHead()) return;
    peer.send(connections++ == 0
                  ? "HTTP/1.1 302 Found\r\nLocation: ws://evil.example%EF%BC%8F.good.example/x\r\n"
                    "Content-Length: 0\r\n\r\n"
                  : switchingProtocols());
    peer.waitClosed();
  });
  DialOptions opts = options();
  opts.proxy->httpProxy = "http://" + proxy.address();
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "ws://good.example/t?session=s1", kBearer, opts);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: failed to send handshake request: Get "
            "\"http://evil.example%EF%BC%8F.good.example/x\": invalid host name "
            "\"evil.example\uff0f.good.example\": its ASCII form holds \"/\", which a host name "
            "cannot hold");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(requestStart(proxy),
            "GET http://good.example/t?session=s1 HTTP/1.1\r\nHost: good.example\r\n");
}

TEST_F(DialTest, CgiEnvironmentRefusesHttpProxyForWs) {
  DialOptions opts = options();
  opts.proxy->httpProxy = "http://127.0.0.1:1";
  opts.proxy->cgi = true;
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), "ws://relay.example/", kBearer, opts);
  EXPECT_EQ(conn.error().message(),
            "failed to WebSocket dial: failed to send handshake request: Get "
            "\"http://relay.example/\": refusing to use HTTP_PROXY value in CGI environment");
}

// Proxies skip loopback hosts, so the relay is named "127.1": a spelling of
// 127.0.0.1 that the resolver (inet_aton) maps to that address but that the
// proxy rules do not take for a loopback literal. The traffic stays on this
// machine while really passing through the proxy.
class ProxiedDialTest : public DialTest {
 protected:
  void expectDialThrough(const std::string& proxyURL) {
    ScriptedServer relay(ScriptedServer::answer(switchingProtocols() + frame("tunnelled")),
                         tls({"127.1"}));
    DialOptions opts = options();
    opts.proxy->httpsProxy = proxyURL;
    const std::string host = "127.1:" + std::to_string(relay.port());
    base::Result<std::shared_ptr<RelayConn>> conn =
        dial(base::Context::background(), "wss://" + host + "/t?session=s1", kBearer, opts);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE(relay.waitForRequests(1));
    EXPECT_EQ(requestStart(relay), "GET /t?session=s1 HTTP/1.1\r\nHost: " + host + "\r\n");
    EXPECT_EQ(firstMessage(*conn.value()), "tunnelled");
  }
};

TEST_F(ProxiedDialTest, WssThroughTinyproxyConnect) {
  auto proxy = testsupport::proxies::ChildProxy::tinyproxy();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  expectDialThrough("http://" + proxy.value()->address());
}

TEST_F(ProxiedDialTest, WssThroughMicrosocks) {
  auto proxy = testsupport::proxies::ChildProxy::microsocks();
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  expectDialThrough("socks5h://" + proxy.value()->address());
}

TEST_F(ProxiedDialTest, NoProxyGoesDirect) {
  ScriptedServer relay(ScriptedServer::answer(switchingProtocols()), tls({"127.1"}));
  const std::string url = "wss://127.1:" + std::to_string(relay.port()) + "/";
  std::string deadProxy;
  {
    ScriptedServer gone(ScriptedServer::answer(""));
    deadProxy = gone.address();
  }
  DialOptions opts = options();
  opts.proxy->httpsProxy = "http://" + deadProxy;
  // Without an exception the dial goes to the proxy, which is not there ...
  base::Result<std::shared_ptr<RelayConn>> conn =
      dial(base::Context::background(), url, kBearer, opts);
  EXPECT_NE(conn.error().message().find("dial tcp " + deadProxy + ": connect: connection refused"),
            std::string::npos)
      << conn.error().message();
  // ... and with the relay's host in the exception list it goes direct.
  opts.proxy->noProxy = "example.com, 127.1";
  conn = dial(base::Context::background(), url, kBearer, opts);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
}

TEST(DialOptions, RealDefaults) {
  DialOptions o;
  EXPECT_EQ(o.tcpTimeout, 30s);
  EXPECT_EQ(o.tlsTimeout, 10s);
  EXPECT_EQ(o.connectTimeout, 60s);
  EXPECT_EQ(o.refusedBodyTimeout, 3s);
  EXPECT_FALSE(o.proxy.has_value());
  EXPECT_EQ(o.roots, nullptr);
  EXPECT_EQ(kRefusedBodyLimit, 1024u);
  EXPECT_EQ(http::kRedirectBodyDrain, 2048u);
}

}  // namespace
}  // namespace ws
