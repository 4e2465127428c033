#pragma once

// The client side of a SOCKS version 5 CONNECT (RFC 1928), with
// username/password authentication (RFC 1929) when credentials are given.
//
// Greeting: 05 01 00 without credentials, 05 02 00 02 with them. The target
// goes as an IPv4 or IPv6 address when the host is an IP literal, and as a
// domain name otherwise: the proxy resolves it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/conn.h"

namespace net {

struct Socks5Credentials {
  std::string username;  // 1 to 255 bytes
  std::string password;  // at most 255 bytes
};

// The proxy answered the request with a failure code (REP); the message is
// the code's meaning ("connection refused", ...).
class Socks5ReplyError : public base::ErrorNode {
 public:
  Socks5ReplyError(int code, std::string message) : ErrorNode(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The meaning of a reply code, "unknown reply code N" for codes RFC 1928
// does not define.
std::string socks5ReplyText(int code);

// Runs the exchange on conn, which is open to the proxy, for a connection
// to target "host:port". Reads exactly the proxy's reply, so the next byte
// read from conn comes from the target. Blocks until the exchange is done;
// the caller bounds it by closing conn.
base::Error socks5Connect(Conn& conn, std::string_view target,
                          const std::optional<Socks5Credentials>& credentials);

}  // namespace net
