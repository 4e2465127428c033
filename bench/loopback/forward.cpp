#include "bench/loopback/forward.h"

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "bench/loopback/stream.h"

namespace loopback {

int forwardMain(bool tls, int relayPort, int adbdPort, const std::string& caFile) {
  int rfd = connectLoopback(relayPort);
  SSL* ssl = nullptr;
  if (tls) {
    SSL_CTX* ctx = makeClientContext(caFile);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, rfd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) fail("forward: TLS handshake");
  }
  Stream relay(rfd, ssl);
  std::vector<std::uint8_t> buf(kChunk);
  if (!relay.readFull(buf.data(), 1)) return 0;
  Stream adbd(connectLoopback(adbdPort), nullptr);
  adbd.writeAll(buf.data(), 1);
  for (;;) {
    pollfd p[2] = {{relay.fd(), POLLIN, 0}, {adbd.fd(), POLLIN, 0}};
    // Skips poll while TLS already holds decrypted bytes, which poll on the socket cannot see;
    // revents then stay 0, so adbd waits a turn. A failed poll is retried.
    if (!relay.pending() && ::poll(p, 2, -1) < 0) continue;
    if (relay.pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::size_t n = relay.readSome(buf.data(), buf.size());
      if (n == 0) return 0;
      adbd.writeAll(buf.data(), n);
    }
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::size_t n = adbd.readSome(buf.data(), buf.size());
      if (n == 0) return 0;
      relay.writeAll(buf.data(), n);
    }
  }
}

}  // namespace loopback
