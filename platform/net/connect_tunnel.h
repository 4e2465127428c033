#pragma once

// The HTTP CONNECT exchange (RFC 9110, 9.3.6) that turns a connection to an
// http or https proxy into a tunnel to a target host:
//
//   CONNECT host:port HTTP/1.1\r\n
//   Host: host:port\r\n
//   User-Agent: ...\r\n             (when set)
//   Proxy-Authorization: ...\r\n    (when set)
//   \r\n
//
// and the proxy's response head. Only status 200 opens the tunnel.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace net {

struct ConnectRequest {
  std::string target;              // "host:port", IPv6 hosts in brackets
  std::string userAgent;           // no User-Agent line when empty
  std::string proxyAuthorization;  // no Proxy-Authorization line when empty
};

// The request's bytes, or an error when a part would break the request's
// framing (an empty target, CR or LF in a value).
base::Result<std::string> formatConnectRequest(const ConnectRequest& req);

// A response other than 200. Its message is the status line's text after the
// code, its unprintable bytes escaped, or "unknown status code" when the line
// has none.
class ProxyStatusError : public base::ErrorNode {
 public:
  ProxyStatusError(int status, std::string message)
      : ErrorNode(std::move(message)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The longest response head accepted from a proxy.
inline constexpr std::size_t kMaxConnectResponseHead = 64 * 1024;

// Runs the exchange on conn, which is open to the proxy. On status 200
// returns the bytes that the proxy sent behind its response head (already
// from the target; the caller delivers them before anything read later).
// Blocks until the response head is complete; the caller bounds it by
// closing conn.
base::Result<std::string> connectTunnel(Conn& conn, const ConnectRequest& req);

}  // namespace net
