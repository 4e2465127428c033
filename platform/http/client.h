#pragma once

// The HTTP/1.1 client: sends a GET request, follows redirects, and returns
// the final response with the connection that carried it.

#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client_options.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace http {

// Every failure of get(): "Get %q: cause", the URL being the one of the
// request that failed (after redirects the redirect target) with any
// password shown as "***". The cause stays testable through it.
class ClientError : public base::ErrorNode {
 public:
  ClientError(std::string op, std::string url, const base::Error& cause);
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }

 private:
  std::string op_;
  std::string url_;
};

// Most bytes of a redirect's body that are read before its connection is
// closed; a body declared longer is not read at all.
inline constexpr std::size_t kRedirectBodyDrain = 2048;

// Sends req (scheme http or https) and returns the final response.
// Responses 301, 302, 303, 307 and 308 with a Location are followed, without
// a limit of their own: ctx bounds the whole chain, from the first
// connection to the final response head. When ctx ends first, the cause is
// ctx.err() itself ("context deadline exceeded"). Once the final response is
// returned, ctx has no effect on it or on its connection.
base::Result<Response> get(const base::Context& ctx, const Request& req,
                           const ClientOptions& opts = {});

}  // namespace http
