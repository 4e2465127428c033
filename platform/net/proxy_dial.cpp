/*
 * Dials through a proxy in two stages. dialProxy opens TCP, plus TLS for https, to the proxy's
 * address, and dialThroughProxy then runs a SOCKS5 or CONNECT handshake over it. Each stage runs
 * under the caller's context plus its own timeout. When the caller's context ended, the result is
 * ctx.err() unwrapped; other failures are wrapped with the stage and address.
 */
#include <atomic>

#include "platform/base/quote.h"
#include "platform/net/close_on_done.h"
#include "platform/net/connect_tunnel.h"
#include "platform/net/prefixed_conn.h"
#include "platform/net/proxy.h"
#include "platform/net/socks5.h"
#include "platform/net/tls.h"

namespace net {

namespace {

bool isSocks(const url::URL& proxy) {
  return proxy.scheme == "socks5" || proxy.scheme == "socks5h";
}

std::optional<Socks5Credentials> socksCredentials(const url::URL& proxy) {
  if (!proxy.user) return std::nullopt;
  // A username without a password is sent with an empty password.
  return Socks5Credentials{proxy.user->username,
                           proxy.user->hasPassword ? proxy.user->password : std::string()};
}

base::Result<ConnPtr> socksHandshake(const base::Context& ctx, ConnPtr conn, const url::URL& proxy,
                                     std::string_view target) {
  CloseOnDone guard(ctx, *conn);
  base::Error err = socks5Connect(*conn, target, socksCredentials(proxy));
  // release reports whether the guard closed conn because ctx ended. The handshake's error is then
  // only a result of that close, so ctx.err() is returned instead.
  bool closed = guard.release();
  if (closed) return ctx.err();
  if (err) {
    (void)conn->close();
    return base::wrap(err, proxy.scheme + " proxy " + proxyAddress(proxy));
  }
  return conn;
}

base::Result<ConnPtr> connectHandshake(const base::Context& ctx, ConnPtr conn,
                                       const url::URL& proxy, std::string_view target,
                                       const ProxyDialOptions& opts) {
  ConnectRequest req;
  req.target = std::string(target);
  req.userAgent = opts.userAgent;
  if (proxy.user) req.proxyAuthorization = basicAuth(*proxy.user);

  // The CONNECT bound nests inside ctx, so whichever deadline comes first closes conn.
  auto bounded = base::withTimeout(ctx, opts.connectTimeout);
  CloseOnDone guard(bounded.ctx, *conn);
  auto rest = connectTunnel(*conn, req);
  bool closed = guard.release();
  if (closed) {
    // Tells the two deadlines apart: the caller's ending gives ctx.err() itself, and
    // connectTimeout's ending gives a wrapped error.
    if (ctx.done()) return ctx.err();
    return base::wrap(bounded.ctx.err(), "proxy CONNECT exchange");
  }
  if (!rest.ok()) {
    (void)conn->close();
    // Returned unwrapped, so a ProxyStatusError's message remains the status line's text.
    return rest.error();
  }
  // Bytes the proxy sent after its response head are read first; with none, conn is returned
  // unwrapped.
  return withPrefix(std::move(conn), std::move(rest).value());
}

}  // namespace

std::string proxyAddress(const url::URL& proxy) {
  std::string port = proxy.port();
  if (port.empty()) {
    if (proxy.scheme == "https") {
      port = "443";
    } else if (isSocks(proxy)) {
      port = "1080";
    } else {
      port = "80";
    }
  }
  return joinHostPort(proxy.hostname(), port);
}

base::Result<ConnPtr> dialProxy(const base::Context& ctx, const url::URL& proxy,
                                const ProxyDialOptions& opts) {
  // The scheme and host are checked before any network activity.
  if (proxy.scheme != "http" && proxy.scheme != "https" && !isSocks(proxy)) {
    return base::newError("unsupported proxy scheme " + base::quote(proxy.scheme));
  }
  if (proxy.hostname().empty()) {
    return base::newError("proxy URL has no host: " + base::quote(proxy.redacted()));
  }
  const std::string addr = proxyAddress(proxy);

  base::Result<ConnPtr> conn = base::Error();
  {
    // The inner scope ends tcpTimeout's bound before the TLS handshake, which has its own
    // handshakeTimeout.
    auto bounded = base::withTimeout(ctx, opts.tcpTimeout);
    conn = dialTCP(bounded.ctx, addr, opts.tcp);
    if (!conn.ok()) {
      if (ctx.done()) return ctx.err();
      // Only when tcpTimeout fired does the message name the address being dialled.
      if (conn.error().sameAs(bounded.ctx.err())) {
        return base::wrap(conn.error(), "connecting to proxy: dial tcp " + addr);
      }
      return base::wrap(conn.error(), "connecting to proxy");
    }
  }
  if (proxy.scheme != "https") return conn;

  TlsOptions tls;
  // The proxy's certificate is checked against the proxy's own host name, not the target's.
  tls.serverName = proxy.hostname();
  tls.roots = opts.roots;
  tls.handshakeTimeout = opts.tlsHandshakeTimeout;
  auto secured = tlsClient(ctx, std::move(conn).value(), tls);
  if (!secured.ok()) {
    if (ctx.done()) return ctx.err();
    return base::wrap(secured.error(), "TLS handshake with proxy " + addr);
  }
  return secured;
}

base::Result<ConnPtr> dialThroughProxy(const base::Context& ctx, const url::URL& proxy,
                                       std::string_view targetHostPort,
                                       const ProxyDialOptions& opts) {
  auto conn = dialProxy(ctx, proxy, opts);
  if (!conn.ok()) return conn.error();
  if (isSocks(proxy)) return socksHandshake(ctx, std::move(conn).value(), proxy, targetHostPort);
  // http and https proxies both tunnel with CONNECT; only the connection to the proxy differs.
  return connectHandshake(ctx, std::move(conn).value(), proxy, targetHostPort, opts);
}

}  // namespace net
