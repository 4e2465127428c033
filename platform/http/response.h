#pragma once

// A response whose head has been read, together with the connection that
// carried it: the body is read from it, or, after a protocol switch, the
// connection itself is taken over.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/http/body_reader.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/response_head.h"
#include "platform/net/conn.h"
#include "platform/url/url.h"

namespace http {

// A connection taken over after "101 Switching Protocols".
struct Upgraded {
  net::ConnPtr conn;
  std::string buffered;  // bytes that arrived behind the head: they come first
};

class Response {
 public:
  Response() = default;
  // conn carries the response; the head is read into head() by the client.
  Response(url::URL url, net::ConnPtr conn);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response();

  // The URL of the request that received this response.
  const url::URL& url() const { return url_; }
  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }
  const Header& header() const { return head_.header; }

  // Reads the body as the head frames it; base::kEOF at its end.
  base::IoResult readBody(std::span<std::uint8_t> out);

  // Reads at most max bytes of the body and drops them. Returns how many
  // were read, and the error that ended the reading before the body's end
  // or max bytes (none then).
  base::IoResult discardBody(std::size_t max);

  // Closes the connection. May be called from another thread while a body
  // read is under way, which it ends. Later calls return base::kClosed.
  base::Error close();

  // Takes the connection over after a protocol switch: only for status 101
  // with a non-empty first Upgrade line and a Connection field holding the
  // token "Upgrade" (case ignored). On failure the connection stays here.
  base::Result<Upgraded> takeUpgraded();

  // For the client that reads the head.
  BufferedReader& reader() { return stream_->reader; }
  net::Conn& transport() { return *stream_->conn; }
  void setHead(ResponseHead head) { head_ = std::move(head); }

 private:
  // Kept on the heap: the readers point into it, and the response moves.
  struct Stream {
    explicit Stream(net::ConnPtr c) : conn(std::move(c)), reader(*conn) {}
    net::ConnPtr conn;
    BufferedReader reader;
    std::optional<BodyReader> body;
    base::Error bodyErr;  // why the body cannot be read, once known
  };

  url::URL url_;
  ResponseHead head_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace http
