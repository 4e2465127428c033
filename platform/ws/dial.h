#pragma once

// The relay dial: the client side of the WebSocket opening handshake
// (RFC 6455 section 4.1) over HTTP/1.1, over TLS for wss, possibly through a
// proxy. It offers no subprotocol and no extension, sends no Origin and no
// cookie.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/net/proxy.h"
#include "platform/net/random.h"
#include "platform/net/trust_store.h"
#include "platform/ws/relay_conn.h"

namespace ws {

struct DialOptions {
  // The source of the 16 bytes of the handshake key.
  net::RandomSource random = net::secureRandom;
  // The certificates the relay (and an https proxy) is checked against;
  // null: the system's, loaded once per process.
  std::shared_ptr<const net::TrustStore> roots;
  // The proxy settings; nullopt: the environment's, read once per process.
  std::optional<net::ProxyConfig> proxy;
  // Bounds of their own, each inside the caller's signal.
  std::chrono::milliseconds tcpTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  std::chrono::milliseconds connectTimeout{60000};
  // How long the body of a refused handshake may take to be read.
  std::chrono::milliseconds refusedBodyTimeout{3000};
  // For the relay connection made at hand-over.
  ConnOptions conn;
};

// Most bytes read of the body of a refused handshake response.
inline constexpr std::size_t kRefusedBodyLimit = 1024;

// Opens the relay connection to url (ws, wss, http or https; the scheme in
// any case) with header's fields on the upgrade request. ctx bounds
// everything up to the final response head; when it ends first the dial
// returns at once, the cause reading "context deadline exceeded". Once the
// connection is returned ctx has no effect on it.
//
// Every error reads "failed to WebSocket dial: " and the failing step's
// message, which stays testable through it:
//   "failed to generate Sec-WebSocket-Key: %w"
//   "failed to parse url: %w"
//   "unexpected url scheme: %q"
//   "failed to create new http request: %w"
//   "failed to send handshake request: %w" (an http::ClientError)
//   or the message of the first response check that failed.
base::Result<std::shared_ptr<RelayConn>> dial(const base::Context& ctx, std::string_view url,
                                              const http::Header& header,
                                              const DialOptions& opts = {});

}  // namespace ws
