#include "platform/http/client.h"

#include <atomic>
#include <optional>

#include "platform/base/quote.h"
#include "platform/http/redirect.h"
#include "platform/http/transport.h"
#include "platform/net/close_on_done.h"

namespace http {

namespace {

base::Error failure(const url::URL& u, const base::Error& cause) {
  return base::makeError<ClientError>("Get", u.redacted(), cause);
}

// A redirect's body is read (so a server that waits for it to be taken is
// not cut off mid-write) only when it is short or of unknown length.
void drainRedirectBody(Response& resp) {
  base::Result<BodyFraming> framing = bodyFraming(resp.head());
  if (!framing.ok()) return;
  std::optional<std::uint64_t> declared = framing.value().declared();
  if (declared && *declared > kRedirectBodyDrain) return;
  (void)resp.discardBody(kRedirectBodyDrain);
}

}  // namespace

ClientError::ClientError(std::string op, std::string url, const base::Error& cause)
    : base::ErrorNode(op + " " + base::quote(url) + ": " + cause.message(), cause.shared()),
      op_(std::move(op)),
      url_(std::move(url)) {}

base::Result<Response> get(const base::Context& ctx, const Request& req,
                           const ClientOptions& opts) {
  RedirectChain chain(req);
  Request cur = req;
  for (;;) {
    if (cur.url.scheme != "http" && cur.url.scheme != "https") {
      return failure(cur.url,
                     base::newError("unsupported protocol scheme " + base::quote(cur.url.scheme)));
    }
    if (base::Error err = validateRequest(cur)) return failure(cur.url, err);
    // What leaves the process names the host in ASCII form; messages show
    // the URL as written.
    base::Result<url::URL> target = wireURL(cur.url);
    if (!target.ok()) return failure(cur.url, target.error());
    const Request sent{std::move(target).value(), cur.header};
    if (ctx.done()) return failure(cur.url, ctx.err());

    base::Result<Transport> transport = openTransport(ctx, sent.url, opts);
    if (!transport.ok()) return failure(cur.url, ctx.done() ? ctx.err() : transport.error());
    Response resp(cur.url, std::move(transport.value().conn));

    net::CloseOnDone watch(ctx, resp.transport());
    const std::string bytes = serializeRequest(sent, transport.value().wire);
    base::Error err =
        resp.transport()
            .write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            .err;
    if (!err) {
      base::Result<ResponseHead> head = readResponseHead(resp.reader());
      if (head.ok()) {
        resp.setHead(std::move(head).value());
      } else {
        err = head.error();
      }
    }
    if (err) {
      bool closedByCtx = watch.release();
      return failure(cur.url, closedByCtx || ctx.done() ? ctx.err() : err);
    }

    const std::string location =
        isFollowedRedirect(resp.status()) ? resp.header().get("Location") : std::string();
    if (location.empty()) {
      // The final response: from here on ctx has no say over its connection.
      if (watch.release()) return failure(cur.url, ctx.err());
      return resp;
    }
    base::Result<Request> next = chain.next(cur, location);
    if (!next.ok()) return failure(cur.url, next.error());
    drainRedirectBody(resp);
    (void)resp.close();
    if (watch.release()) return failure(cur.url, ctx.err());
    cur = std::move(next).value();
  }
}

}  // namespace http
