#pragma once

// A GET request without a body, and its form on the wire (RFC 9112
// section 3).

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/url/url.h"

namespace http {

// The product token this client names itself by.
inline constexpr std::string_view kUserAgent = "varnod/1";

struct Request {
  url::URL url;   // scheme http or https
  Header header;  // the caller's fields, names as the caller spells them
};

// How the request goes out on one connection.
struct WireOptions {
  // The absolute-form target ("http://host/path?query"), for a request sent
  // to an http proxy rather than to the origin.
  bool absoluteForm = false;
  // The Proxy-Authorization value for that proxy; empty for none.
  std::string proxyAuthorization;
  std::string userAgent = std::string(kUserAgent);
};

// The URL as a request for it goes out: its host's name in ASCII form
// (url::toASCIIHost). Resolution, the Host field, the TLS server name, the
// proxy's target and the proxy exceptions all take the host from it; messages
// show the URL as written. Error: "invalid host name %q: reason".
base::Result<url::URL> wireURL(const url::URL& u);

// The Host field for a URL: its host and port as written, a trailing ":"
// without digits dropped, an IPv6 zone dropped.
std::string hostField(const url::URL& u);

// Checks that the request can go out: a host, and field names and values
// that cannot break the framing. The message never shows a field's value.
base::Error validateRequest(const Request& req);

// The bytes of the request head, in this order: request line; Host;
// User-Agent (the caller's, if the header holds one); the header's fields in
// ascending byte order of their names, each line as given; Accept-Encoding:
// gzip unless the header names Accept-Encoding or Range;
// Proxy-Authorization; the empty line. Host, Content-Length,
// Transfer-Encoding and Trailer fields of the header are not written: the
// request has no body and its host comes from the URL.
std::string serializeRequest(const Request& req, const WireOptions& wire);

}  // namespace http
