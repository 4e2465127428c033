#pragma once

// Following redirects: which responses are followed, and what the next
// request of the chain carries.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace http {

// 301, 302, 303, 307 and 308: followed when they carry a Location.
bool isFollowedRedirect(int status);

// ws and wss map to http and https; any other scheme stays as it is (and is
// refused when the request is sent).
std::string mapScheme(std::string_view scheme);

// The requests of one redirect chain. Every hop carries the first request's
// fields again, plus a Referer; credentials and cookies stop at the first hop
// that leaves the first request's host and its subdomains, or that goes from
// https to plain http, and stay off for the rest of the chain. Hosts are
// compared, and the Referer written, with their names in ASCII form
// (wireURL); the requests keep the URLs as written.
class RedirectChain {
 public:
  explicit RedirectChain(const Request& first);

  // The request that follows prev's redirect to location (resolved against
  // prev's URL, its scheme mapped). Error: "failed to parse Location header
  // %q: %v".
  base::Result<Request> next(const Request& prev, std::string_view location);

 private:
  std::string firstHost_;
  Header firstHeader_;
  bool credentialsDropped_ = false;
};

// True when host is domain or a subdomain of it (case ignored; an IP address
// matches only itself).
bool isDomainOrSubdomain(std::string_view host, std::string_view domain);

}  // namespace http
