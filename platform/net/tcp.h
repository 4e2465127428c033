#pragma once

// TCP client connections: dial "host:port" within the caller's signal.
//
// Host names go through the system resolver (getaddrinfo) on a thread of its
// own, so the signal can abandon a lookup that hangs; the addresses are tried
// in the order the resolver gives them until one connects. Every connection
// has TCP_NODELAY set: small frames must not wait behind Nagle's algorithm.
// Writes never raise SIGPIPE; a broken pipe is an error value.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/net/conn.h"
#include "platform/net/resolver.h"

namespace net {

struct TcpOptions {
  // TCP keep-alive probes: the idle time before the first probe and the
  // interval between probes both equal keepAlivePeriod.
  bool keepAlive = false;
  std::chrono::seconds keepAlivePeriod{15};
  // When above zero, the kernel ends the connection with "connection timed
  // out" once sent data has stayed unacknowledged this long
  // (TCP_USER_TIMEOUT); zero leaves the system's retransmission limit.
  std::chrono::milliseconds userTimeout{0};
  // The blocking lookup behind host names; empty: the system resolver
  // (systemLookup). IP literals are never looked up.
  Lookup lookup;
};

// Dials address, "host:port" (IPv6 as "[::1]:443"; the port is numeric). The
// ctx bounds resolution and connect together (callers derive a timeout);
// once the connection is returned, ctx has no effect on it. When ctx ends
// first, the error is ctx.err() itself. Other errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp: lookup nosuch.invalid: Name or service not known".
base::Result<ConnPtr> dialTCP(const base::Context& ctx, std::string_view address,
                              const TcpOptions& opts = {});

// Splits "host:port", "[host]:port" or "[v6%zone]:port" into host and port.
// The host may be empty (":80"); brackets are required around a host that
// holds a colon. Errors read "address X: missing port in address" and the like.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace net
