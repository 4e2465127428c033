/*
 * Opens a tunnel through an HTTP proxy with CONNECT. connectTunnel writes the request that
 * formatConnectRequest builds, reads up to the empty line that ends the response head, and accepts
 * only status 200. Any bytes that arrived behind the head already belong to the tunnel and are
 * handed back, so the caller must use them before reading more from conn.
 */
#include "platform/net/connect_tunnel.h"

#include <cstdint>
#include <span>

#include "platform/base/quote.h"

namespace net {

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Where the response head ends (one past its empty line), or npos when it is
// not complete yet. Lines end in LF, optionally preceded by CR.
std::size_t findHeadEnd(std::string_view buf, std::size_t& scan) {
  while (true) {
    std::size_t nl = buf.find('\n', scan);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = buf.substr(scan, nl - scan);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The status line never ends the head, even when empty. Tracing "HTTP/1.1 200 OK\r\n\r\n": the
    // first line leaves scan at 17, and the empty one returns 19.
    bool first = scan == 0;
    scan = nl + 1;
    if (line.empty() && !first) return scan;
  }
}

base::Error malformed(std::string_view statusLine) {
  return base::newError("malformed proxy CONNECT response: " + base::quote(statusLine));
}

// Checks the status line "HTTP/x.y code[ text]". Empty error for 200.
base::Error checkStatusLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("HTTP/")) return malformed(line);
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return malformed(line);
  std::string_view rest = line.substr(sp + 1);
  // The code is exactly three digits followed by a space or by nothing: "200" and "200 OK" pass,
  // "2000" does not.
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return malformed(line);
  int status = 0;
  for (int i = 0; i < 3; ++i) {
    char c = rest[static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return malformed(line);
    status = status * 10 + (c - '0');
  }
  // Anything below 100, such as "099", is rejected as malformed.
  if (status < 100) return malformed(line);
  if (status == 200) return {};
  std::string_view text = rest.size() > 4 ? rest.substr(4) : std::string_view();
  if (text.find_first_not_of(" \t") == std::string_view::npos) {
    return base::makeError<ProxyStatusError>(status, "unknown status code");
  }
  // The proxy's own words reach the log: nothing in them may act on a terminal.
  return base::makeError<ProxyStatusError>(status, base::escapeUnprintable(text));
}

}  // namespace

base::Result<std::string> formatConnectRequest(const ConnectRequest& req) {
  // A space or line break in the target would change the request line or start a new line in the
  // proxy's request.
  if (req.target.empty() || hasLineBreak(req.target) || req.target.find(' ') != std::string::npos) {
    return base::newError("invalid CONNECT target " + base::quote(req.target));
  }
  if (hasLineBreak(req.userAgent) || hasLineBreak(req.proxyAuthorization)) {
    return base::newError("invalid field value in CONNECT request");
  }
  std::string out;
  out.reserve(128 + req.target.size() * 2 + req.userAgent.size() + req.proxyAuthorization.size());
  out.append("CONNECT ").append(req.target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(req.target).append("\r\n");
  if (!req.userAgent.empty()) out.append("User-Agent: ").append(req.userAgent).append("\r\n");
  if (!req.proxyAuthorization.empty()) {
    out.append("Proxy-Authorization: ").append(req.proxyAuthorization).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

base::Result<std::string> connectTunnel(Conn& conn, const ConnectRequest& req) {
  auto request = formatConnectRequest(req);
  if (!request.ok()) return request.error();
  const std::string& bytes = request.value();
  auto w = conn.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (w.err) return base::wrap(w.err, "writing CONNECT request to proxy");

  std::string buf;
  std::size_t scan = 0;
  std::size_t headEnd = std::string::npos;
  std::uint8_t chunk[4096];
  while (headEnd == std::string::npos) {
    // This is checked before each read, so buf may pass the limit by up to one chunk; the check
    // after the loop catches a head that ends beyond it.
    if (buf.size() >= kMaxConnectResponseHead) {
      return base::newError("proxy CONNECT response head exceeds " +
                            std::to_string(kMaxConnectResponseHead) + " bytes");
    }
    auto r = conn.read(chunk);
    // Conn promises bytes or an error for a non-empty buffer; a read that gives neither would
    // otherwise loop forever.
    if (r.n == 0 && !r.err) return base::newError("proxy connection read returned no data");
    buf.append(reinterpret_cast<const char*>(chunk), r.n);
    headEnd = findHeadEnd(buf, scan);
    if (headEnd != std::string::npos) break;
    // Bytes that came with an error are searched first, so a head completed just before
    // end-of-stream still counts.
    if (r.err) {
      // End-of-stream here falls inside the head, so it becomes kUnexpectedEOF.
      base::Error cause = base::is(r.err, base::kEOF) ? base::kUnexpectedEOF : r.err;
      return base::wrap(cause, "reading CONNECT response from proxy");
    }
  }
  if (headEnd > kMaxConnectResponseHead) {
    return base::newError("proxy CONNECT response head exceeds " +
                          std::to_string(kMaxConnectResponseHead) + " bytes");
  }
  std::string_view head(buf.data(), headEnd);
  if (base::Error err = checkStatusLine(head.substr(0, head.find('\n')))) return err;
  return buf.substr(headEnd);
}

}  // namespace net
