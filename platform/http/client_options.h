#pragma once

// How the HTTP client opens its connections.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/request.h"
#include "platform/net/proxy.h"
#include "platform/net/tcp.h"
#include "platform/net/trust_store.h"

namespace http {

inline net::TcpOptions keepAliveTcp() {
  net::TcpOptions o;
  o.keepAlive = true;
  return o;
}

struct ClientOptions {
  // The certificates that servers (and https proxies) are checked against;
  // null: the system's, loaded once per process.
  std::shared_ptr<const net::TrustStore> roots;
  // The proxy settings; nullopt: the environment's, read once per process.
  std::optional<net::ProxyConfig> proxy;
  // Bounds of their own, each inside the caller's signal: resolution and TCP
  // connect, the TLS handshake, and the CONNECT exchange with a proxy.
  std::chrono::milliseconds tcpTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  std::chrono::milliseconds connectTimeout{60000};
  net::TcpOptions tcp = keepAliveTcp();
  std::string userAgent = std::string(kUserAgent);
};

}  // namespace http
