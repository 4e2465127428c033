#pragma once

// A small loopback TLS server for tests: it accepts on 127.0.0.1 or ::1,
// runs the TLS handshake with a certificate made by TestCa, records what each
// client offered in its ClientHello (SNI, ALPN) and hands each connection to
// a handler on a thread of its own. Built-in handlers echo, idle, or forward
// the decrypted bytes to a TCP address (a TLS-terminating front, e.g. an
// https proxy in front of a plain one).

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/test_ca.h"

namespace testsupport {

// What a client offered in its ClientHello, as the server saw it.
struct ClientHelloInfo {
  bool sniPresent = false;
  std::string sni;  // the host_name entry, when present
  bool alpnOffered = false;
  std::vector<std::string> alpn;  // the protocols offered
};

// A server context for cert (chain and key), speaking the versions given.
std::shared_ptr<SSL_CTX> serverContext(const IssuedCert& cert, int minVersion = TLS1_2_VERSION,
                                       int maxVersion = TLS1_3_VERSION);

// One accepted connection, as its handler sees it. Blocking, for use from the
// handler's thread only; calls fail once the server stops.
class TlsServerConn {
 public:
  TlsServerConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // 1..buf.size() bytes; base::kEOF when the client ended the stream
  // (close_notify or TCP end), another error otherwise.
  base::IoResult read(std::span<std::uint8_t> buf);
  // Exactly buf.size() bytes, or an error (kEOF when the stream ended first).
  base::Error readFull(std::span<std::uint8_t> buf);
  base::Error writeAll(std::span<const std::uint8_t> buf);
  // Sends close_notify and ends the TCP stream's sending half.
  void closeWrite();

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  int version() const { return SSL_version(ssl_); }  // TLS1_2_VERSION, TLS1_3_VERSION

 private:
  int fd_;
  SSL* ssl_;
};

class TlsServer {
 public:
  using Handler = std::function<void(TlsServerConn&)>;

  struct Options {
    std::string host = "127.0.0.1";  // a loopback address: "127.0.0.1" or "::1"
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    // false: accept TCP and never answer, until the client goes or the
    // server stops (a peer that stalls the handshake).
    bool handshake = true;
    // true: accept TCP and end the stream at once (an orderly end, not a
    // reset), dropping what arrives until the client goes.
    bool hangUp = false;
    Handler handler = echo();
  };

  // Listens at once. When the address cannot be bound (no IPv6 on this
  // machine), port() is 0 and nothing runs.
  TlsServer(const IssuedCert& cert, Options opts);
  explicit TlsServer(const IssuedCert& cert) : TlsServer(cert, Options()) {}
  // Stops: no more accepting, every connection is shut down (waking its
  // handler) and every thread joined.
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  // Every ClientHello seen so far, in order.
  std::vector<ClientHelloInfo> clientHellos() const;
  // Connections accepted so far.
  int accepted() const;
  // The reasons of failed handshakes so far ("tlsv1 alert unknown ca", ...).
  std::vector<std::string> handshakeErrors() const;

  // Handlers.
  static Handler echo();  // sends back what it reads until the client ends
  static Handler idle();  // reads nothing; returns when the client goes
  // Connects to hostport over TCP and copies bytes both ways until both
  // directions have ended.
  static Handler forwardTo(std::string hostport);

 private:
  static int onClientHello(SSL* ssl, int* alert, void* arg);
  void acceptLoop();
  void serve(int fd);

  Options opts_;
  std::shared_ptr<SSL_CTX> ctx_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> liveFds_;
  std::vector<std::thread> threads_;
  std::vector<ClientHelloInfo> hellos_;
  std::vector<std::string> handshakeErrors_;
  int accepted_ = 0;
};

}  // namespace testsupport
