/*
 * Reads the proxy settings from the environment, parses proxy URLs and decides per request scheme
 * and host whether a proxy applies. proxyFor picks the setting by scheme and refuses HTTP_PROXY
 * under CGI. It then gives withPort's completed host:port to useProxy, so that NO_PROXY entries
 * with ports can match.
 */
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/net/proxy.h"

namespace net {

const base::Error kCgiProxyRefused =
    base::newError("refusing to use HTTP_PROXY value in CGI environment");

namespace {

std::string firstNonEmpty(const std::function<std::string(const char*)>& getenv, const char* upper,
                          const char* lower) {
  // The upper-case name wins; the lower-case value is returned even when it is empty too.
  std::string v = getenv(upper);
  if (!v.empty()) return v;
  return getenv(lower);
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// host:port with the default port added when hostport has none.
std::string withPort(std::string_view hostport, std::string_view defaultPort) {
  // Examples with default 443: "example.com" gives "example.com:443", "[::1]" gives "[::1]:443",
  // "::1" gives "[::1]:443", "host:" gives "host:443", and "host:8443" is kept as is.
  std::string_view afterHost = hostport;
  if (hostport.starts_with("[")) {
    auto close = hostport.find(']');
    afterHost = close == std::string_view::npos ? std::string_view() : hostport.substr(close + 1);
  } else if (std::count(hostport.begin(), hostport.end(), ':') > 1) {
    // A bare IPv6 address: it has no port.
    return concat({"[", hostport, "]:", defaultPort});
  }
  auto colon = afterHost.rfind(':');
  if (colon == std::string_view::npos) {
    return concat({hostport, ":", defaultPort});
  }
  if (colon + 1 == afterHost.size()) {
    // "host:" names no port.
    return concat({hostport, defaultPort});
  }
  return std::string(hostport);
}

}  // namespace

ProxyConfig ProxyConfig::fromLookup(const std::function<std::string(const char*)>& getenv) {
  ProxyConfig cfg;
  cfg.httpProxy = firstNonEmpty(getenv, "HTTP_PROXY", "http_proxy");
  cfg.httpsProxy = firstNonEmpty(getenv, "HTTPS_PROXY", "https_proxy");
  cfg.noProxy = firstNonEmpty(getenv, "NO_PROXY", "no_proxy");
  // An empty REQUEST_METHOD counts as no CGI.
  cfg.cgi = !getenv("REQUEST_METHOD").empty();
  return cfg;
}

const ProxyConfig& ProxyConfig::fromEnvironment() {
  // A function-local static, so the environment is read once, thread-safely, on the first call.
  static const ProxyConfig cfg = fromLookup([](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  return cfg;
}

std::optional<url::URL> parseProxyURL(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto u = url::parse(raw);
  // A first parse is kept only when it has both a scheme and a host; otherwise the value is
  // retried as an http URL.
  if (u.ok() && !u.value().scheme.empty() && !u.value().host.empty()) return std::move(u).value();
  auto retry = url::parse("http://" + std::string(raw));
  if (!retry.ok()) return std::nullopt;
  return std::move(retry).value();
}

base::Result<std::optional<url::URL>> proxyFor(const ProxyConfig& cfg, std::string_view scheme,
                                               std::string_view hostport) {
  std::optional<url::URL> proxy;
  std::string_view defaultPort;
  if (scheme == "https") {
    proxy = parseProxyURL(cfg.httpsProxy);
    defaultPort = "443";
  } else if (scheme == "http") {
    proxy = parseProxyURL(cfg.httpProxy);
    defaultPort = "80";
    // The refusal applies only when an http proxy is configured, and it comes before NO_PROXY is
    // consulted.
    if (proxy && cfg.cgi) return kCgiProxyRefused;
  }
  // No setting for the scheme, or a scheme other than http or https, means a direct connection.
  if (!proxy) return std::optional<url::URL>();
  if (!useProxy(cfg.noProxy, withPort(hostport, defaultPort))) return std::optional<url::URL>();
  return proxy;
}

}  // namespace net
