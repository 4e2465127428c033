/*
 * Chooses how a request reaches its server from the proxy settings (the options' own, or the
 * environment's) and opens that path. The path is a direct TCP dial, an http proxy that gets the
 * request itself, or a tunnel through a proxy to the target address. For https, TLS to the server
 * then runs over whatever was opened. The returned WireOptions tell serializeRequest whether to
 * use the absolute form and which proxy credentials to add.
 */
#include "platform/http/transport.h"

#include "platform/base/quote.h"
#include "platform/net/proxy.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"

namespace http {

namespace {

bool isSocks(const url::URL& proxy) {
  return proxy.scheme == "socks5" || proxy.scheme == "socks5h";
}

// The name the server's certificate must be valid for: the host without
// brackets, port or IPv6 zone.
std::string certificateName(const url::URL& u) {
  std::string name = u.hostname();
  // A hostname of "fe80::1%eth0" is checked as "fe80::1".
  if (std::size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  return name;
}

base::Result<net::ConnPtr> dialDirect(const base::Context& ctx, const std::string& address,
                                      const ClientOptions& opts) {
  base::Derived bounded = base::withTimeout(ctx, opts.tcpTimeout);
  base::Result<net::ConnPtr> conn = net::dialTCP(bounded.ctx, address, opts.tcp);
  if (conn.ok()) return conn;
  // The caller's end is checked first: when both ended, the caller gets ctx.err() itself rather
  // than the message meant for tcpTimeout.
  if (ctx.done()) return ctx.err();
  if (bounded.ctx.done()) {
    return base::newError("dial tcp " + base::escapeUnprintable(address) + ": i/o timeout");
  }
  return conn.error();
}

}  // namespace

std::string targetAddress(const url::URL& u) {
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return net::joinHostPort(u.hostname(), port);
}

base::Result<Transport> openTransport(const base::Context& ctx, const url::URL& u,
                                      const ClientOptions& opts) {
  const net::ProxyConfig& settings = opts.proxy ? *opts.proxy : net::ProxyConfig::fromEnvironment();
  base::Result<std::optional<url::URL>> proxy = net::proxyFor(settings, u.scheme, u.host);
  if (!proxy.ok()) return proxy.error();
  const std::string address = targetAddress(u);

  net::ProxyDialOptions viaProxy;
  viaProxy.roots = opts.roots;
  viaProxy.userAgent = opts.userAgent;
  viaProxy.connectTimeout = opts.connectTimeout;
  viaProxy.tcpTimeout = opts.tcpTimeout;
  viaProxy.tlsHandshakeTimeout = opts.tlsTimeout;
  viaProxy.tcp = opts.tcp;

  Transport t;
  base::Result<net::ConnPtr> conn = base::Error();
  if (!proxy.value()) {
    conn = dialDirect(ctx, address, opts);
  } else if (u.scheme == "http" && !isSocks(*proxy.value())) {
    // A plain request goes to the http proxy itself, which forwards it.
    conn = net::dialProxy(ctx, *proxy.value(), viaProxy);
    t.wire.absoluteForm = true;
    if (proxy.value()->user) t.wire.proxyAuthorization = net::basicAuth(*proxy.value()->user);
  } else {
    // This covers https through any proxy, and any scheme through SOCKS5. The tunnel leads to the
    // target's address, and TLS below then speaks to the server itself over it.
    conn = net::dialThroughProxy(ctx, *proxy.value(), address, viaProxy);
  }
  if (!conn.ok()) return conn.error();
  t.conn = std::move(conn).value();

  if (u.scheme == "https") {
    net::TlsOptions tls;
    tls.serverName = certificateName(u);
    tls.roots = opts.roots;
    tls.handshakeTimeout = opts.tlsTimeout;
    base::Result<net::ConnPtr> secured = net::tlsClient(ctx, std::move(t.conn), tls);
    if (!secured.ok()) return secured.error();
    t.conn = std::move(secured).value();
  }
  if (ctx.done()) {
    // Opened just as the caller stopped waiting: nobody will use it.
    (void)t.conn->close();
    return ctx.err();
  }
  t.wire.userAgent = opts.userAgent;
  return t;
}

}  // namespace http
