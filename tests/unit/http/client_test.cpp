// The client against loopback servers that each play one script: redirects
// between two distinct hosts (127.0.0.1 and 127.0.0.2), the deadline, and the
// texts of its errors.

#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/growing_bound.h"
#include "tests/support/scripted_server.h"

namespace http {
namespace {

using testsupport::ScriptedPeer;
using testsupport::ScriptedServer;
using namespace std::chrono_literals;

// Parses a URL the test writes out and reports a failed parse with its message.
url::URL mustParse(std::string_view text) {
  base::Result<url::URL> u = url::parse(text);
  EXPECT_TRUE(u.ok()) << u.error().message();
  return u.value();
}

// Options with these proxy settings in place of the environment's, made in
// one piece: settings filled in after the options were made leave GCC's
// optimiser (12, -O2 and up) a path on which they were already there, which
// it takes for a read of uninitialised strings.
ClientOptions withProxies(net::ProxyConfig proxies) {
  return ClientOptions{.roots = nullptr, .proxy = std::move(proxies)};
}

// The environment's proxies stay out of these tests.
ClientOptions direct() { return withProxies({}); }

// Only httpProxy is set; the other ProxyConfig fields keep their defaults.
ClientOptions viaHttpProxy(std::string proxyURL) {
  net::ProxyConfig proxies;
  proxies.httpProxy = std::move(proxyURL);
  return withProxies(std::move(proxies));
}

// A redirect with an empty, length-framed body; the reason text is "Moved" whatever the status.
std::string redirectTo(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

// A complete 200 response whose two-byte body is "ok".
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Binds a server to the given loopback address, so two servers can be distinct hosts rather than
// just distinct ports.
ScriptedServer::Options on(const char* host) {
  ScriptedServer::Options o;
  o.host = host;
  return o;
}

TEST(Client, ReturnsTheFinalResponseWithItsBody) {
  ScriptedServer server(ScriptedServer::answer(kOK));
  base::Result<Response> resp =
      get(base::Context::background(),
          {mustParse("http://" + server.address() + "/p"), {{"Authorization", {"Bearer t"}}}},
          direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp.value().status(), 200);
  // Without a redirect, the final response's URL is the one requested.
  EXPECT_EQ(url::toString(resp.value().url()), "http://" + server.address() + "/p");
  std::uint8_t buf[16];
  base::IoResult r = resp.value().readBody(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ok");
  ASSERT_TRUE(server.waitForRequests(1));
  // The exact bytes on the wire: Host, User-Agent, the caller's headers, then Accept-Encoding:
  // gzip.
  EXPECT_EQ(server.requests()[0], "GET /p HTTP/1.1\r\nHost: " + server.address() +
                                      "\r\nUser-Agent: varnod/1\r\nAuthorization: Bearer t\r\n"
                                      "Accept-Encoding: gzip\r\n\r\n");
}

// Where a redirect leads decides whether the bearer token goes along.
TEST(Client, RedirectCarriesAuthorizationOnlyToTheFirstHost) {
  struct Case {
    const char* why;
    const char* targetHost;
    bool authorization;
  };
  // Each server has its own port, so only the host differs between the two cases.
  const Case cases[] = {
      {"same host, other port", "127.0.0.1", true},
      {"another host", "127.0.0.2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedServer target(ScriptedServer::answer(kOK), on(c.targetHost));
    ScriptedServer first(
        ScriptedServer::answer(redirectTo(302, "http://" + target.address() + "/next?b=2")));
    const std::string firstURL = "http://" + first.address() + "/start?a=1";
    base::Result<Response> resp =
        get(base::Context::background(),
            {mustParse(firstURL), {{"Authorization", {"Bearer t"}}, {"X-Keep", {"k"}}}}, direct());
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp.value().status(), 200);
    ASSERT_TRUE(target.waitForRequests(1));
    // Referer carries the full first URL with its query, and X-Keep is forwarded in both cases;
    // only Authorization depends on the host.
    std::string expected =
        "GET /next?b=2 HTTP/1.1\r\nHost: " + target.address() + "\r\nUser-Agent: varnod/1\r\n";
    if (c.authorization) expected += "Authorization: Bearer t\r\n";
    expected += "Referer: " + firstURL + "\r\nX-Keep: k\r\nAccept-Encoding: gzip\r\n\r\n";
    EXPECT_EQ(target.requests()[0], expected);
  }
}

TEST(Client, AuthorizationStaysOffAfterLeavingTheFirstHost) {
  ScriptedServer back(ScriptedServer::answer(kOK));
  // 307 and 308 are followed just like 302.
  ScriptedServer away(ScriptedServer::answer(redirectTo(307, "http://" + back.address() + "/")),
                      on("127.0.0.2"));
  ScriptedServer first(ScriptedServer::answer(redirectTo(308, "http://" + away.address() + "/")));
  base::Result<Response> resp = get(
      base::Context::background(),
      {mustParse("http://" + first.address() + "/"), {{"Authorization", {"Bearer t"}}}}, direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_TRUE(first.waitForRequests(1));
  ASSERT_TRUE(back.waitForRequests(1));
  EXPECT_NE(first.requests()[0].find("Authorization: Bearer t"), std::string::npos);
  EXPECT_EQ(back.requests()[0].find("Authorization"), std::string::npos);
}

TEST(Client, RedirectWithoutLocationIsFinal) {
  // A 302 without Location is handed back as the final response instead of failing.
  ScriptedServer server(ScriptedServer::answer("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"));
  base::Result<Response> resp = get(base::Context::background(),
                                    {mustParse("http://" + server.address() + "/"), {}}, direct());
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp.value().status(), 302);
}

// A redirect body declared longer than 2048 bytes is not read: a server that
// sends only part of it does not hold the chain up.
TEST(Client, LongRedirectBodyIsNotWaitedFor) {
  ScriptedServer target(ScriptedServer::answer(kOK));
  ScriptedServer first(ScriptedServer::answer("HTTP/1.1 302 Found\r\nLocation: http://" +
                                              target.address() +
                                              "/\r\nContent-Length: 100000\r\n\r\npartial"));
  // The 10 s bound only guards the test: a client that waited for the rest of the body would fail
  // with a deadline here rather than hang.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 10s);
  base::Result<Response> resp =
      get(ctx, {mustParse("http://" + first.address() + "/"), {}}, direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp.value().status(), 200);
}

// A short body of unknown length is read up to its end before the redirect
// is followed.
TEST(Client, ShortRedirectBodyIsDrained) {
  ScriptedServer target(ScriptedServer::answer(kOK));
  // Answers with a chunked redirect body, then holds the connection open until the client closes
  // it.
  ScriptedServer first([&](ScriptedPeer& peer) {
    if (!peer.readRequestHead()) return;
    peer.send("HTTP/1.1 301 Moved\r\nLocation: http://" + target.address() +
              "/\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nmove\r\n0\r\n\r\n");
    peer.waitClosed();
  });
  base::Result<Response> resp = get(base::Context::background(),
                                    {mustParse("http://" + first.address() + "/"), {}}, direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp.value().status(), 200);
  EXPECT_TRUE(first.waitIdle());  // the redirect's connection was closed
}

TEST(Client, EndlessRedirectsEndWithTheDeadline) {
  // The deadline must cut a chain that has begun: it grows while a loaded
  // machine did not get past the first request within it.
  const bool followed = testsupport::withGrowingBound(200ms, 6400ms, [](auto bound) {
    ScriptedServer loop([](ScriptedPeer& peer) {
      if (!peer.readRequestHead()) return;
      // The relative Location resolves against this same server, so every request is answered with
      // another redirect.
      peer.send(redirectTo(302, "/loop"));
      peer.waitClosed();
    });
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), bound);
    base::Result<Response> resp =
        get(ctx, {mustParse("http://" + loop.address() + "/loop"), {}}, direct());
    if (resp.ok() || !base::is(resp.error(), base::kDeadlineExceeded)) {
      ADD_FAILURE() << (resp.ok() ? "a response" : resp.error().message());
      return true;
    }
    // The message names the first requested URL, not the redirect that was pending when time ran
    // out.
    EXPECT_EQ(resp.error().message(),
              "Get \"http://" + loop.address() + "/loop\": context deadline exceeded");
    // More than one request means at least one redirect was followed within the bound; an
    // unexpected outcome above also returns true after recording a failure.
    return loop.requests().size() > 1;
  });
  EXPECT_TRUE(followed) << "no redirect followed before the deadline";
}

TEST(Client, DeadlineEndsAWaitForTheHeadAtOnce) {
  // Accepts the connection and never answers.
  ScriptedServer silent([](ScriptedPeer& peer) { peer.waitClosed(); });
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  base::Result<Response> resp =
      get(ctx, {mustParse("http://" + silent.address() + "/"), {}}, direct());
  // A loose ceiling far above the 100 ms deadline, so the check survives a slow machine while
  // still catching a wait that ignores the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(base::is(resp.error(), base::kDeadlineExceeded));
  // The error is a ClientError that still matches kDeadlineExceeded, so both base::is and base::as
  // succeed on it.
  EXPECT_NE(base::as<ClientError>(resp.error()), nullptr);
  EXPECT_TRUE(silent.waitIdle());  // the connection was closed
}

TEST(Client, ErrorShowsTheRequestedURLWithoutItsPassword) {
  // Reads the request head, then closes the connection without replying.
  ScriptedServer hangup([](ScriptedPeer& peer) { (void)peer.readRequestHead(); });
  base::Result<Response> resp =
      get(base::Context::background(),
          {mustParse("http://user:secret@" + hangup.address() + "/p?session=s"), {}}, direct());
  ASSERT_FALSE(resp.ok());
  // The password is replaced by *** in the message, while the user name and the query stay as
  // written.
  EXPECT_EQ(resp.error().message(), "Get \"http://user:***@" + hangup.address() +
                                        "/p?session=s\": server closed the connection without "
                                        "a response: EOF");
  const ClientError* e = base::as<ClientError>(resp.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op(), "Get");
  // base::is sees through the ClientError to the underlying EOF.
  EXPECT_TRUE(base::is(resp.error(), base::kEOF));
  // The user information never goes on the wire.
  ASSERT_TRUE(hangup.waitForRequests(1));
  EXPECT_EQ(hangup.requests()[0].find("secret"), std::string::npos);
  // The user information is neither sent in the URL nor turned into an Authorization header.
  EXPECT_EQ(hangup.requests()[0].find("Authorization"), std::string::npos);
}

TEST(Client, RedirectErrorsNameTheirRequest) {
  struct Case {
    std::string location;
    std::string failingURL;  // "" for the first request's
    std::string cause;
  };
  // The ftp redirect is reported against the redirect's own URL. The unparsable Location is
  // reported against the first URL, and its parser detail follows, so only a prefix is compared.
  const Case cases[] = {
      {"ftp://127.0.0.1/f", "ftp://127.0.0.1/f", "unsupported protocol scheme \"ftp\""},
      {"http://[::1/x", "", "failed to parse Location header \"http://[::1/x\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ScriptedServer server(ScriptedServer::answer(redirectTo(302, c.location)));
    const std::string first = "http://" + server.address() + "/";
    base::Result<Response> resp =
        get(base::Context::background(), {mustParse(first), {}}, direct());
    ASSERT_FALSE(resp.ok());
    const std::string prefix =
        "Get \"" + (c.failingURL.empty() ? first : c.failingURL) + "\": " + c.cause;
    EXPECT_EQ(resp.error().message().substr(0, prefix.size()), prefix) << resp.error().message();
  }
}

TEST(Client, ConnectionRefused) {
  std::string address;
  {
    // The server goes out of scope at the end of the block, leaving an address with nothing
    // listening.
    ScriptedServer gone(ScriptedServer::answer(kOK));
    address = gone.address();
  }
  base::Result<Response> resp =
      get(base::Context::background(), {mustParse("http://" + address + "/"), {}}, direct());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(), "Get \"http://" + address + "/\": dial tcp " + address +
                                        ": connect: connection refused");
}

TEST(Client, OwnConnectBoundWithinTheCallersSignal) {
  ClientOptions opts = direct();
  // A zero tcpTimeout makes the client's own connect bound expire at once while the caller's
  // context has no deadline, so the error reads i/o timeout rather than deadline exceeded.
  opts.tcpTimeout = std::chrono::milliseconds(0);
  ScriptedServer server(ScriptedServer::answer(kOK));
  base::Result<Response> resp =
      get(base::Context::background(), {mustParse("http://" + server.address() + "/"), {}}, opts);
  EXPECT_EQ(resp.error().message(), "Get \"http://" + server.address() + "/\": dial tcp " +
                                        server.address() + ": i/o timeout");
}

TEST(Client, RefusesSchemesOtherThanHttp) {
  base::Result<Response> resp =
      get(base::Context::background(), {mustParse("ws://127.0.0.1:1/"), {}}, direct());
  EXPECT_EQ(resp.error().message(),
            "Get \"ws://127.0.0.1:1/\": unsupported protocol scheme \"ws\"");
}

TEST(Client, CgiEnvironmentRefusesHttpProxy) {
  net::ProxyConfig proxies;
  proxies.httpProxy = "http://127.0.0.1:1";
  // With cgi set, a configured HTTP proxy is refused, and the error matches net::kCgiProxyRefused.
  proxies.cgi = true;
  base::Result<Response> resp = get(base::Context::background(),
                                    {mustParse("http://127.0.0.1:1/"), {}}, withProxies(proxies));
  EXPECT_TRUE(base::is(resp.error(), net::kCgiProxyRefused));
  EXPECT_EQ(resp.error().message(),
            "Get \"http://127.0.0.1:1/\": refusing to use HTTP_PROXY value in CGI environment");
}

// A plain request through an http proxy goes to the proxy in absolute form
// with the proxy's credentials; the relay's host is never resolved here.
TEST(Client, HttpProxyGetsTheAbsoluteForm) {
  // The proxy server answers as if it were the origin.
  ScriptedServer proxy(ScriptedServer::answer(kOK));
  base::Result<Response> resp =
      get(base::Context::background(),
          {mustParse("http://relay.example:8080/t?s=1#frag"), {{"Authorization", {"Bearer t"}}}},
          viaHttpProxy("http://alice:s3cret@" + proxy.address()));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_TRUE(proxy.waitForRequests(1));
  // The request line holds the absolute URL without its fragment, Host names the relay rather than
  // the proxy, and Proxy-Authorization comes after Accept-Encoding.
  EXPECT_EQ(proxy.requests()[0],
            "GET http://relay.example:8080/t?s=1 HTTP/1.1\r\n"
            "Host: relay.example:8080\r\n"
            "User-Agent: varnod/1\r\n"
            "Authorization: Bearer t\r\n"
            "Accept-Encoding: gzip\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
            "\r\n");
}

// A host name that is not ASCII goes out in its ASCII form; seen through an
// http proxy, so that no name needs resolving.
TEST(Client, HostNamesGoOutInASCIIForm) {
  struct Case {
    std::string url;
    std::string start;  // request line and Host
  };
  // Upper case is lowered before conversion, percent-encoded UTF-8 is decoded first, and a name
  // already in ASCII form keeps its case. An explicit port, even 80, is kept.
  const Case cases[] = {
      {"http://WWW.Bücher.Example:8080/t?s=1",
       "GET http://www.xn--bcher-kva.example:8080/t?s=1 HTTP/1.1\r\n"
       "Host: www.xn--bcher-kva.example:8080\r\n"},
      {"http://ñandú.münchen.example/",
       "GET http://xn--and-6ma2c.xn--mnchen-3ya.example/ HTTP/1.1\r\n"
       "Host: xn--and-6ma2c.xn--mnchen-3ya.example\r\n"},
      {"http://b%C3%BCcher.example:80/",
       "GET http://xn--bcher-kva.example:80/ HTTP/1.1\r\nHost: xn--bcher-kva.example:80\r\n"},
      {"http://XN--bcher-kva.Example/",
       "GET http://XN--bcher-kva.Example/ HTTP/1.1\r\nHost: XN--bcher-kva.Example\r\n"},
      // "ẞ" is "ß", not "ss" (fass.de is another host).
      {"http://FA\u1e9e.de/t", "GET http://xn--fa-hia.de/t HTTP/1.1\r\nHost: xn--fa-hia.de\r\n"},
      // The full-width full stop is a dot.
      {"http://a\uff0ebücher.example/",
       "GET http://a.xn--bcher-kva.example/ HTTP/1.1\r\nHost: a.xn--bcher-kva.example\r\n"},
  };
  ScriptedServer proxy(ScriptedServer::answer(kOK));
  const ClientOptions opts = viaHttpProxy("http://" + proxy.address());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<Response> resp = get(base::Context::background(), {mustParse(c.url), {}}, opts);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // Every get sends one more request to the same proxy, so the expected count grows by one per
    // case.
    ASSERT_TRUE(proxy.waitForRequests(++sent));
    const std::string request = proxy.requests().back();
    // Compares only the request line and Host, that is, everything before User-Agent.
    EXPECT_EQ(request.substr(0, request.find("User-Agent")), c.start);
  }
}

// Two spellings of one host are one host: the token goes along.
TEST(Client, RedirectToAnotherSpellingKeepsAuthorization) {
  std::atomic<int> connections{0};
  ScriptedServer proxy([&](ScriptedPeer& peer) {
    if (!peer.readRequestHead()) return;
    // The first request gets a redirect to the ASCII spelling of the same host; every later one
    // gets kOK.
    peer.send(connections++ == 0 ? redirectTo(302, "http://xn--bcher-kva.example/b") : kOK);
    peer.waitClosed();
  });
  base::Result<Response> resp =
      get(base::Context::background(),
          {mustParse("http://Bücher.example/a"), {{"Authorization", {"Bearer t"}}}},
          viaHttpProxy("http://" + proxy.address()));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_TRUE(proxy.waitForRequests(2));
  // Referer shows the first URL in its ASCII form, and Authorization survives because both
  // spellings are one host.
  EXPECT_EQ(proxy.requests()[1],
            "GET http://xn--bcher-kva.example/b HTTP/1.1\r\n"
            "Host: xn--bcher-kva.example\r\n"
            "User-Agent: varnod/1\r\n"
            "Authorization: Bearer t\r\n"
            "Referer: http://xn--bcher-kva.example/a\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST(Client, HandsOverAfterSwitchingProtocols) {
  // The interim 100 is skipped and the 101 is the final response; "behind" follows its head on the
  // same connection.
  ScriptedServer server(ScriptedServer::answer(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n\r\nbehind"));
  base::Result<Response> resp = get(base::Context::background(),
                                    {mustParse("http://" + server.address() + "/"), {}}, direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  base::Result<Upgraded> up = resp.value().takeUpgraded();
  ASSERT_TRUE(up.ok()) << up.error().message();
  // What came behind the head in the same read is kept; the rest is read
  // from the connection.
  std::string got = up.value().buffered;
  // Part of "behind" may already sit in buffered and the rest arrive on the connection, so reading
  // continues until all six bytes are in.
  while (got.size() < 6) {
    std::uint8_t buf[16];
    base::IoResult r = up.value().conn->read(buf);
    ASSERT_FALSE(r.err) << r.err.message();
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "behind");
}

TEST(Client, NoHandOverWithoutAnUpgradeValue) {
  // The first Upgrade value is empty, and although a second names websocket, takeUpgraded refuses
  // the hand-over.
  ScriptedServer server(ScriptedServer::answer(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade:\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\n\r\n"));
  base::Result<Response> resp = get(base::Context::background(),
                                    {mustParse("http://" + server.address() + "/"), {}}, direct());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE(resp.value().takeUpgraded().ok());
}

}  // namespace
}  // namespace http
