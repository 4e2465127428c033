#pragma once

// Proxy settings of the environment and dialling through a proxy.
//
// Settings: HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs, exceptions
// in NO_PROXY; each looked up under its upper-case name, then its lower-case
// name, the first non-empty value counting. Read once per process.
//
// A proxy URL has the scheme http, https (TLS to the proxy, checked against
// the trust store), socks5 or socks5h. Both SOCKS schemes hand host names to
// the proxy unresolved. Default ports: http 80, https 443, socks 1080.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/tcp.h"
#include "platform/net/trust_store.h"
#include "platform/url/url.h"

namespace net {

// The environment's proxy settings, immutable once made.
struct ProxyConfig {
  std::string httpProxy, httpsProxy, noProxy;  // raw values
  bool cgi = false;                            // REQUEST_METHOD set and not empty

  // Read from the process environment at the first call; later calls return
  // the same settings.
  static const ProxyConfig& fromEnvironment();
  // Read through getenv, which returns "" for an unset name.
  static ProxyConfig fromLookup(const std::function<std::string(const char*)>& getenv);
};

// What proxyFor returns (by identity) for http in a CGI environment
// (REQUEST_METHOD set): there HTTP_PROXY may come from a client's request
// header ("Proxy:"), so it is refused rather than used.
// "refusing to use HTTP_PROXY value in CGI environment"
extern const base::Error kCgiProxyRefused;

// The proxy URL that a raw setting stands for. A value without scheme or
// host, or that does not parse, is read again with "http://" in front; one
// that still does not parse (or is empty) gives nullopt.
std::optional<url::URL> parseProxyURL(std::string_view raw);

// Which proxy a request URL goes through: nullopt = direct; an error when the
// http proxy is refused (cgi), whatever the host. scheme is "http" or
// "https"; hostport is the URL's host, maybe with port and brackets (the
// scheme's default port is assumed when it has none).
base::Result<std::optional<url::URL>> proxyFor(const ProxyConfig& cfg, std::string_view scheme,
                                               std::string_view hostport);

// False when hostport ("host:port", port always present) goes direct: the
// host is "localhost" or a loopback address, or an entry of noProxy matches.
bool useProxy(std::string_view noProxy, std::string_view hostport);

struct ProxyDialOptions {
  std::shared_ptr<const TrustStore> roots;  // for TLS to an https proxy; null: the system's
  std::string userAgent;                    // User-Agent of the CONNECT request
  // The CONNECT exchange's own bound, from the request until the response
  // head, inside the caller's signal.
  std::chrono::milliseconds connectTimeout{60000};
  // The bounds of opening the connection to the proxy: resolution and TCP
  // connect, and the TLS handshake with an https proxy.
  std::chrono::milliseconds tcpTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  TcpOptions tcp;  // keep-alive and lookup of the connection to the proxy
};

// Opens a byte stream to target "host:port" through the proxy: CONNECT for
// http and https proxies (a status other than 200 fails with a
// ProxyStatusError whose text is the status line's text), SOCKS5 for socks5
// and socks5h. Bytes that the proxy sent behind its answer are the first ones
// read from the result. ctx bounds the whole dial and has no effect on the
// returned connection; when ctx ends first, the error is ctx.err() itself.
base::Result<ConnPtr> dialThroughProxy(const base::Context& ctx, const url::URL& proxy,
                                       std::string_view targetHostPort,
                                       const ProxyDialOptions& opts);

// Opens a connection to the proxy itself (TCP, with TLS for an https proxy),
// for requests in absolute form through an http proxy. When ctx ends first,
// the error is ctx.err() itself.
base::Result<ConnPtr> dialProxy(const base::Context& ctx, const url::URL& proxy,
                                const ProxyDialOptions& opts);

// "host:port" of the proxy, with the scheme's default port when the URL has none.
std::string proxyAddress(const url::URL& proxy);

// "Basic " + base64(username ":" password), for Proxy-Authorization.
std::string basicAuth(const url::Userinfo& u);

}  // namespace net
