/*
 * Opens a WebSocket connection to a relay. dial makes a random 16-byte key, parses the URL,
 * accepts only the ws, wss, http and https schemes, and maps the scheme for the HTTP client. It
 * then sends a GET carrying the upgrade headers, with client options taken from DialOptions.
 * checkResponse tests the reply in a fixed order: a refused reply has its body drained under a
 * bound, while an accepted one hands its connection and already buffered bytes to RelayConn::make.
 * Every failure is wrapped by dialError.
 */
#include "platform/ws/dial.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/quote.h"
#include "platform/http/client.h"
#include "platform/http/redirect.h"
#include "platform/url/url.h"

namespace ws {

namespace {

// RFC 6455 section 1.3: appended to the key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t n) {
  // Four output characters per three input bytes, rounded up: the 16 key bytes need 24, and a
  // 20-byte SHA-1 digest needs 28.
  std::string out(4 * ((n + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  // The string is trimmed to the count EVP_EncodeBlock reports, which leaves out its terminating
  // NUL.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string expectedAccept(const std::string& key) {
  // The accept value of RFC 6455: the key text with the fixed GUID appended, hashed with SHA-1,
  // then base64-encoded.
  std::string text = key + std::string(kAcceptGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64(digest.data(), digest.size());
}

base::Error dialError(const base::Error& step) {
  return base::wrap(step, "failed to WebSocket dial");
}

// "[{name:a params:[b c=1]} {name:d params:[]}]". The relay's words are
// shown bare, their unprintable bytes escaped.
std::string describeExtensions(const std::vector<std::string>& tokens) {
  std::string out = "[";
  bool first = true;
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    std::vector<std::string> pieces;
    std::string_view rest = token;
    // The token splits at every ";", so "a; b; c=1" gives the pieces "a", "b" and "c=1". The loop
    // pushes at least one piece, so front() below always exists.
    for (;;) {
      std::size_t semi = rest.find(';');
      pieces.push_back(base::escapeUnprintable(http::trimBlanks(rest.substr(0, semi))));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    if (!first) out.append(" ");
    first = false;
    out.append("{name:").append(pieces.front()).append(" params:[");
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      if (i > 1) out.append(" ");
      out.append(pieces[i]);
    }
    out.append("]}");
  }
  out.append("]");
  return out;
}

// The checks of the final response, in order; the first failure is the
// dial's error.
base::Error checkResponse(const http::Response& resp, const std::string& key) {
  const http::Header& h = resp.header();
  // The order decides which error is reported: status, then Connection, Upgrade, the accept value,
  // the protocol and the extensions.
  if (resp.status() != 101) {
    return base::newError("expected handshake response status code 101 but got " +
                          std::to_string(resp.status()));
  }
  if (!h.hasToken("Connection", "Upgrade")) {
    return base::newError("WebSocket protocol violation: Connection header " +
                          base::quote(h.get("Connection")) + " does not contain Upgrade");
  }
  if (!h.hasToken("Upgrade", "websocket")) {
    return base::newError("WebSocket protocol violation: Upgrade header " +
                          base::quote(h.get("Upgrade")) + " does not contain websocket");
  }
  const std::string accept = h.get("Sec-WebSocket-Accept");
  if (accept != expectedAccept(key)) {
    return base::newError("WebSocket protocol violation: invalid Sec-WebSocket-Accept " +
                          base::quote(accept) + ", key " + base::quote(key));
  }
  const std::string protocol = h.get("Sec-WebSocket-Protocol");
  if (!protocol.empty()) {
    return base::newError(
        "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: " +
        base::quote(protocol));
  }
  const std::vector<std::string> extensions = h.tokens("Sec-WebSocket-Extensions");
  for (const std::string& token : extensions) {
    // A header whose tokens are all empty passes; a single non-empty token refuses the reply, and
    // the message describes all the tokens.
    if (!token.empty()) {
      return base::newError("WebSocket protocol violation: unsupported extensions from server: " +
                            describeExtensions(extensions));
    }
  }
  return base::Error();
}

// Reads and drops at most kRefusedBodyLimit bytes of a refused response's
// body, for at most `bound` (and never past ctx), then closes it. Closing the
// connection is what ends a read that is still waiting.
void dropRefusedBody(const base::Context& ctx, http::Response& resp,
                     std::chrono::milliseconds bound) {
  base::Derived limit = base::withTimeout(ctx, bound);
  {
    // If the bound or ctx ends while discardBody is still waiting, the callback closes the
    // response and so ends the read.
    base::Registration reg = limit.ctx.onDone([&resp] { (void)resp.close(); });
    (void)resp.discardBody(kRefusedBodyLimit);
  }
  (void)resp.close();
}

}  // namespace

base::Result<std::shared_ptr<RelayConn>> dial(const base::Context& ctx, std::string_view text,
                                              const http::Header& header, const DialOptions& opts) {
  std::array<std::uint8_t, 16> nonce{};
  // The key is made before anything else, so a failure of the random source ends the dial before
  // the URL is even parsed.
  if (base::Error err = opts.random(nonce)) {
    return dialError(base::wrapf("failed to generate Sec-WebSocket-Key: %w", err));
  }
  const std::string key = base64(nonce.data(), nonce.size());

  base::Result<url::URL> parsed = url::parse(text);
  if (!parsed.ok()) return dialError(base::wrapf("failed to parse url: %w", parsed.error()));
  url::URL u = std::move(parsed).value();
  // The parser lower-cases the scheme, so "WSS" is accepted too.
  if (u.scheme != "ws" && u.scheme != "wss" && u.scheme != "http" && u.scheme != "https") {
    return dialError(base::newError("unexpected url scheme: " + base::quote(u.scheme)));
  }
  u.scheme = http::mapScheme(u.scheme);

  // The rewritten record is printed and parsed again, and the request carries that result; a
  // failure here is reported as request creation.
  base::Result<url::URL> target = url::parse(url::toString(u));
  if (!target.ok()) {
    return dialError(base::wrapf("failed to create new http request: %w", target.error()));
  }
  http::Request req;
  req.url = std::move(target).value();
  req.header = header;
  req.header.set("Connection", "Upgrade");
  req.header.set("Upgrade", "websocket");
  req.header.set(http::canonicalName("Sec-WebSocket-Version"), "13");
  req.header.set(http::canonicalName("Sec-WebSocket-Key"), key);

  http::ClientOptions client;
  client.roots = opts.roots;
  client.proxy = opts.proxy;
  client.tcpTimeout = opts.tcpTimeout;
  client.tlsTimeout = opts.tlsTimeout;
  client.connectTimeout = opts.connectTimeout;
  // The TCP user timeout comes from the connection's timing options.
  client.tcp.userTimeout = opts.conn.timing.tcpUserTimeout;

  base::Result<http::Response> got = http::get(ctx, req, client);
  if (!got.ok()) {
    return dialError(base::wrapf("failed to send handshake request: %w", got.error()));
  }
  http::Response resp = std::move(got).value();

  if (base::Error err = checkResponse(resp, key)) {
    // The body is drained before the check's error is returned, bounded by refusedBodyTimeout.
    dropRefusedBody(ctx, resp, opts.refusedBodyTimeout);
    return dialError(err);
  }
  base::Result<http::Upgraded> up = resp.takeUpgraded();
  if (!up.ok()) return dialError(up.error());
  // Bytes the client read past the response go along with the connection.
  return RelayConn::make(std::move(up.value().conn), std::move(up.value().buffered), opts.conn);
}

}  // namespace ws
