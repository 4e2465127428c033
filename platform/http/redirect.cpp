#include "platform/http/redirect.h"

#include <algorithm>
#include <array>

#include "platform/base/quote.h"
#include "platform/net/ip_literal.h"

namespace http {

namespace {

// Fields that carry credentials or cookies for the first request's host.
constexpr std::array<std::string_view, 6> kSensitive = {
    "Authorization", "Www-Authenticate",    "Cookie",
    "Cookie2",       "Proxy-Authorization", "Proxy-Authenticate",
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// A URL's host name as it goes out and as the chain compares it. A name
// without an ASCII form stays as written: its request fails before anything
// is sent.
url::URL asSent(const url::URL& u) {
  base::Result<url::URL> sent = wireURL(u);
  return sent.ok() ? std::move(sent).value() : u;
}

// The referring URL as RFC 9110 section 10.1.3 allows it: no user
// information, no fragment; the host as it was sent.
std::string refererFor(const url::URL& u) {
  url::URL r = asSent(u);
  r.user.reset();
  r.fragment.clear();
  r.rawFragment.clear();
  return url::toString(r);
}

// A hop that leaves TLS for plain text, which anyone on the path can read.
bool leavesTls(const url::URL& from, const url::URL& to) {
  return from.scheme == "https" && to.scheme == "http";
}

}  // namespace

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string mapScheme(std::string_view scheme) {
  if (scheme == "ws") return "http";
  if (scheme == "wss") return "https";
  return std::string(scheme);
}

bool isDomainOrSubdomain(std::string_view host, std::string_view domain) {
  std::string h = lowerAscii(host);
  std::string d = lowerAscii(domain);
  if (h == d) return true;
  // An address has no subdomains: "x.127.0.0.1" is a name of its own.
  if (d.empty() || net::parseIpLiteral(d) || d.find(':') != std::string::npos) return false;
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

RedirectChain::RedirectChain(const Request& first)
    : firstHost_(asSent(first.url).hostname()), firstHeader_(first.header) {}

base::Result<Request> RedirectChain::next(const Request& prev, std::string_view location) {
  base::Result<url::URL> ref = url::parse(location);
  if (!ref.ok()) {
    return base::newError("failed to parse Location header " + base::quote(location) + ": " +
                          ref.error().message());
  }
  Request req;
  req.url = url::resolveReference(prev.url, ref.value());
  req.url.scheme = mapScheme(req.url.scheme);
  req.header = firstHeader_;

  // Credentials go only to the first request's host and its subdomains, and
  // never from a hop over TLS to one in clear: from the first hop that breaks
  // either, they stay off to the end of the chain.
  const bool toPlainText = leavesTls(prev.url, req.url);
  if (toPlainText || !isDomainOrSubdomain(asSent(req.url).hostname(), firstHost_)) {
    credentialsDropped_ = true;
  }
  if (credentialsDropped_) {
    for (std::string_view name : kSensitive) req.header.remove(name);
  }
  // A page reached over TLS is not named to a plain-text host.
  req.header.remove("Referer");
  if (!toPlainText) req.header.set("Referer", refererFor(prev.url));
  return req;
}

}  // namespace http
