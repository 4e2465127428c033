/*
 * Performs a minimal client upgrade over a transport. It writes a fixed GET request with upgrade
 * headers and a constant key, reads until the blank line that ends the response head, and accepts
 * only a status line beginning "HTTP/1.1 101". On success it passes the transport and any bytes
 * read past the head to ws::RelayConn::make.
 */
#include "tests/support/ws_test_handshake.h"

#include <string>

namespace testsupport {

base::Result<std::shared_ptr<ws::RelayConn>> testHandshake(std::unique_ptr<FdConn> transport,
                                                           std::string_view hostPort,
                                                           std::string_view target,
                                                           const ws::ConnOptions& opts) {
  std::string request = "GET " + std::string(target) +
                        " HTTP/1.1\r\nHost: " + std::string(hostPort) +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                        "Sec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (base::Error err = transport->writeAll(request)) return err;
  std::string got;
  std::size_t end;
  // Reads 1024-byte chunks until the head's terminating blank line appears; a read error before
  // then returns wrapped.
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    std::uint8_t buf[1024];
    base::IoResult r = transport->read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return base::wrap(r.err, "reading the response head");
  }
  // rfind at position 0 tests for a prefix; on refusal only the first line of the response goes
  // into the message.
  if (got.rfind("HTTP/1.1 101", 0) != 0) {
    return base::newError("handshake refused: " + got.substr(0, got.find("\r\n")));
  }
  // end + 4 skips the blank line; frame bytes that arrived with the head must reach the connection
  // before anything it reads later.
  return ws::RelayConn::make(std::move(transport), got.substr(end + 4), opts);
}

}  // namespace testsupport
