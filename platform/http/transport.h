#pragma once

// Opens the connection that one request goes out on: straight to the server
// over TCP, through a CONNECT or SOCKS5 tunnel, or to an http proxy that
// takes the request in absolute form; with TLS to the server for https.
// Every request gets a connection of its own: none is kept for reuse.

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client_options.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "platform/url/url.h"

namespace http {

struct Transport {
  net::ConnPtr conn;
  WireOptions wire;  // absolute form and proxy credentials when sent to an http proxy
};

// The "host:port" that a URL names, with the scheme's default port (80, 443)
// when it gives none.
std::string targetAddress(const url::URL& u);

// Opens the connection for a request to u (scheme http or https). ctx bounds
// the whole of it; when it ends first, the error is ctx.err() itself and any
// connection made meanwhile is closed.
base::Result<Transport> openTransport(const base::Context& ctx, const url::URL& u,
                                      const ClientOptions& opts);

}  // namespace http
