/*
 * Turns a Request into the bytes of its head. validateRequest rejects whatever could break the
 * framing, hostField gives the Host value, and serializeRequest writes the request line and fields
 * in a fixed order. wireURL gives the host's ASCII form, which the rest of the client compares and
 * connects with.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <vector>

#include "platform/base/quote.h"
#include "platform/url/idna.h"

namespace http {

namespace {

// Fields of the caller's header that this writer owns or that would describe
// a body the request does not have.
bool writtenElsewhere(std::string_view name) {
  // Comparison ignores case, so "host" or "CONTENT-LENGTH" from the caller is dropped just as
  // "Host" is.
  return equalFold(name, "Host") || equalFold(name, "User-Agent") ||
         equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Trailer");
}

bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Tabs, blanks and bytes from 0x80 up pass; CR, LF, NUL and DEL fail, so no value can end its
    // line early or add a field of its own.
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

base::Result<url::URL> wireURL(const url::URL& u) {
  base::Result<std::string> host = url::toASCIIHost(u.host);
  if (!host.ok()) return host.error();
  url::URL out = u;
  out.host = std::move(host).value();
  return out;
}

std::string hostField(const url::URL& u) {
  std::string host = u.host;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    std::size_t zone = host.find('%');
    // An IPv6 literal with a zone loses the zone, from its '%' up to the ']':
    // "[fe80::1%25eth0]:8080" gives "[fe80::1]:8080".
    if (close != std::string::npos && zone != std::string::npos && zone < close) {
      host.erase(zone, close - zone);
    }
  }
  // A port separator with no digits is dropped, so "example.com:" gives "example.com".
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host;
}

base::Error validateRequest(const Request& req) {
  if (req.url.host.empty()) return base::newError("no Host in request URL");
  for (const Header::Field& f : req.header.fields()) {
    // An empty name, or one with a byte outside the token set, could not be read back as a field
    // name.
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), isTokenChar)) {
      return base::newError("invalid header field name " + base::quote(f.name));
    }
    for (const std::string& v : f.values) {
      if (!validFieldValue(v)) {
        return base::newError("invalid header field value for " + base::quote(f.name));
      }
    }
  }
  return base::Error();
}

std::string serializeRequest(const Request& req, const WireOptions& wire) {
  const std::string host = hostField(req.url);
  std::string out = "GET ";
  if (wire.absoluteForm) out.append(req.url.scheme).append("://").append(host);
  out.append(req.url.requestURI()).append(" HTTP/1.1\r\n");
  appendField(out, "Host", host);
  // Only the first User-Agent value is written; the caller's further values never reach the wire,
  // because the loop below skips that name.
  const std::vector<std::string>* agent = req.header.values("User-Agent");
  appendField(out, "User-Agent", agent != nullptr ? agent->front() : wire.userAgent);

  std::vector<const Header::Field*> fields;
  for (const Header::Field& f : req.header.fields()) {
    if (writtenElsewhere(f.name)) continue;
    // The connection's own proxy credentials take the place of any the caller set.
    if (!wire.proxyAuthorization.empty() && equalFold(f.name, "Proxy-Authorization")) continue;
    fields.push_back(&f);
  }
  // Stable: fields that share a name keep the caller's order among them, and each value goes on a
  // line of its own.
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const Header::Field* a, const Header::Field* b) { return a->name < b->name; });
  for (const Header::Field* f : fields) {
    for (const std::string& v : f->values) appendField(out, f->name, v);
  }
  if (!req.header.has("Accept-Encoding") && !req.header.has("Range")) {
    appendField(out, "Accept-Encoding", "gzip");
  }
  if (!wire.proxyAuthorization.empty()) {
    appendField(out, "Proxy-Authorization", wire.proxyAuthorization);
  }
  out.append("\r\n");
  return out;
}

}  // namespace http
