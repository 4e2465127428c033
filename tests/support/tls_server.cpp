/*
 * Runs a loopback TLS test server: the constructor builds an SSL_CTX from the issued chain and
 * key, installs a ClientHello callback, binds and listens, then starts an acceptor thread that
 * polls the listening socket together with an eventfd used as a stop signal. Each accepted socket
 * gets its own thread, which either stays silent or hangs up without TLS, or completes SSL_accept
 * and hands a TlsServerConn to the configured handler. Shared state (live sockets, threads,
 * recorded hellos, handshake errors, accept count) sits under mu_. The destructor sets stopping_,
 * shuts live sockets down, signals the eventfd and joins every thread, in that order.
 */
#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Takes the earliest queued OpenSSL error and clears the rest, so later calls on this thread see
// no leftovers; a code with no registered reason text falls back to the generic string.
std::string takeError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown error";
}

// Reads the extension's two-byte-length-prefixed list of one-byte-length
// names (ALPN) or the SNI list.
std::vector<std::string> parseAlpn(const unsigned char* p, std::size_t len) {
  std::vector<std::string> out;
  if (len < 2) return out;
  // The declared list length bounds the walk together with len, so bytes past the list are
  // ignored; e.g. 00 03 02 'h' '2' gives total 3, one name "h2", and i ends at 5.
  std::size_t total = (static_cast<std::size_t>(p[0]) << 8) | p[1];
  std::size_t i = 2;
  while (i < len && i < 2 + total) {
    std::size_t n = p[i++];
    // A name running past the buffer stops parsing, keeping the names read so far.
    if (i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return out;
}

// Returns the first entry of type 0 (host_name), skipping other types; an empty string when none
// is found or an entry is cut short. The list's own u16 length is skipped, and only len bounds the
// walk.
std::string parseSni(const unsigned char* p, std::size_t len) {
  // server_name_list: u16 length, then entries of u8 type, u16 length, name.
  std::size_t i = 2;
  while (i + 3 <= len) {
    unsigned type = p[i];
    std::size_t n = (static_cast<std::size_t>(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    if (i + n > len) break;
    if (type == 0) return std::string(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return {};
}

// Changes only O_NONBLOCK, keeping the socket's other status flags.
void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// A plain TCP connection to "host:port" (numeric host), blocking; -1 on failure.
int connectTcp(const std::string& hostport) {
  // Splitting at the last colon lets "[::1]:8080" keep the colons inside its host; the brackets
  // are then stripped because getaddrinfo takes the bare address.
  std::string host = hostport.substr(0, hostport.rfind(':'));
  std::string port = hostport.substr(hostport.rfind(':') + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only flags keep getaddrinfo from doing name or service lookups; only its first result
  // is tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0) return -1;
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(ai);
  return fd;
}

// Copies between the TLS connection and the TCP socket up until both
// directions have ended, with both sockets non-blocking and one poll() for
// everything.
void forward(TlsServerConn& conn, int up) {
  // toUp holds one SSL_read's plaintext until send() has taken all of it (progress in toUpOff);
  // toTls holds one recv() chunk until SSL_write accepts it. A direction reads again only once its
  // buffer is empty, so at most one chunk is in flight each way.
  SSL* ssl = conn.ssl();
  int fd = conn.fd();
  setBlocking(fd, false);
  setBlocking(up, false);
  std::vector<unsigned char> toUp, toTls;
  std::size_t toUpOff = 0;
  bool tlsOpen = true, upOpen = true, closeNotifySent = false;
  unsigned char buf[16384];
  for (;;) {
    bool progress = false;
    short tlsEvents = 0;
    // Records which readiness OpenSSL waits for, so the poll below asks for exactly that, and
    // tells a retry apart from a real end.
    auto want = [&](int err) {
      if (err == SSL_ERROR_WANT_READ) tlsEvents |= POLLIN;
      if (err == SSL_ERROR_WANT_WRITE) tlsEvents |= POLLOUT;
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    };
    // TLS -> upstream.
    if (tlsOpen && toUp.empty()) {
      std::size_t n = 0;
      int rc = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (rc == 1) {
        toUp.assign(buf, buf + n);
        toUpOff = 0;
        progress = true;
      } else if (!want(SSL_get_error(ssl, rc))) {
        // Any other outcome, close_notify included, ends this direction; it is passed on to
        // upstream as a TCP half-close.
        tlsOpen = false;
        ::shutdown(up, SHUT_WR);
        progress = true;
      }
    }
    if (toUpOff < toUp.size()) {
      ssize_t n = ::send(up, toUp.data() + toUpOff, toUp.size() - toUpOff, MSG_NOSIGNAL);
      if (n > 0) {
        toUpOff += static_cast<std::size_t>(n);
        if (toUpOff == toUp.size()) toUp.clear();
        progress = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A hard send error ends forwarding; EAGAIN leaves the rest for a later round.
        break;
      }
    }
    // Upstream -> TLS. SSL_write must be repeated with the same bytes until
    // it takes them.
    if (upOpen && toTls.empty()) {
      ssize_t n = ::recv(up, buf, sizeof buf, 0);
      if (n > 0) {
        toTls.assign(buf, buf + n);
        progress = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Upstream EOF or a hard recv error ends this direction; close_notify waits below until
        // pending toTls bytes are written.
        upOpen = false;
        progress = true;
      }
    }
    if (!toTls.empty()) {
      std::size_t n = 0;
      int rc = SSL_write_ex(ssl, toTls.data(), toTls.size(), &n);
      if (rc == 1) {
        toTls.clear();
        progress = true;
      } else if (!want(SSL_get_error(ssl, rc))) {
        break;
      }
    }
    if (!upOpen && toTls.empty() && !closeNotifySent) {
      // Sent once, only after everything from upstream has gone out over TLS.
      closeNotifySent = true;
      SSL_shutdown(ssl);  // best effort
      ::shutdown(fd, SHUT_WR);
      progress = true;
    }
    // Ends when both directions are closed and nothing is buffered either way.
    if (!tlsOpen && !upOpen && toUp.empty() && toTls.empty()) break;
    // Any progress loops again without polling, since further non-blocking calls may succeed at
    // once.
    if (progress) continue;
    // Only what a step waits for is polled: a socket polled for nothing
    // would still report its hang-up at once, again and again.
    short upEvents = 0;
    if (upOpen && toTls.empty()) upEvents |= POLLIN;
    if (!toUp.empty()) upEvents |= POLLOUT;
    pollfd fds[2] = {{tlsEvents != 0 ? fd : -1, tlsEvents, 0},
                     {upEvents != 0 ? up : -1, upEvents, 0}};
    // With nothing to wait for, an endless poll would never return, so forwarding ends instead.
    if (fds[0].fd < 0 && fds[1].fd < 0) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Only an error or bad descriptor on the TLS socket stops here; other events are taken up by
    // the next round's calls.
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
  }
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<SSL_CTX> serverContext(const IssuedCert& cert, int minVersion, int maxVersion) {
  // Failures are non-fatal gtest expectations and the context is still returned, so a test fails
  // without aborting; only a failed SSL_CTX_new yields null.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_TRUE(ctx) << "SSL_CTX_new";
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  BIO* bio = BIO_new_mem_buf(cert.chainPem.data(), static_cast<int>(cert.chainPem.size()));
  bool first = true;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The first PEM certificate is the leaf; SSL_CTX_use_certificate keeps its own reference, so x
    // is freed here, while each later one is passed to add0_chain_cert, which takes ownership.
    if (first) {
      EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x), 1);
      X509_free(x);
      first = false;
    } else {
      EXPECT_EQ(SSL_CTX_add0_chain_cert(ctx.get(), x), 1);  // takes x
    }
  }
  BIO_free(bio);
  bio = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(key, nullptr);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ctx;
}

// Maps OpenSSL outcomes to IoResult: data, close_notify as kEOF, anything else an error carrying
// the SSL_get_error code.
base::IoResult TlsServerConn::read(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (rc == 1) return {n, {}};
  int err = SSL_get_error(ssl_, rc);
  ERR_clear_error();
  if (err == SSL_ERROR_ZERO_RETURN) return {0, base::kEOF};
  // OpenSSL reports a TCP end without close_notify as an error; for a test
  // server that is the client going away.
  if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
    char probe;
    // A peek returning 0 means the peer's FIN has arrived, so the failure counts as kEOF;
    // MSG_DONTWAIT keeps the probe from blocking.
    if (::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return {0, base::kEOF};
  }
  return {0, base::newError("tls server read failed (" + std::to_string(err) + ")")};
}

// An error is returned only while the buffer is not yet full, so one arriving with the final bytes
// is ignored; for 10 bytes, reads of 6 then 4 succeed.
base::Error TlsServerConn::readFull(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    base::IoResult r = read(buf.subspan(done));
    done += r.n;
    if (r.err && done < buf.size()) return r.err;
  }
  return {};
}

// Loops on the remaining bytes; any failure abandons the write with a generic error.
base::Error TlsServerConn::writeAll(std::span<const std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n) != 1) {
      ERR_clear_error();
      return base::newError("tls server write failed");
    }
    done += n;
  }
  return {};
}

void TlsServerConn::closeWrite() {
  // One SSL_shutdown call sends close_notify without waiting for the peer's; the TCP half-close
  // then lets the client see EOF while it can still send.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  ::shutdown(fd_, SHUT_WR);
}

TlsServer::TlsServer(const IssuedCert& cert, Options opts) : opts_(std::move(opts)) {
  ctx_ = serverContext(cert, opts_.minVersion, opts_.maxVersion);
  if (ctx_) SSL_CTX_set_client_hello_cb(ctx_.get(), &TlsServer::onClientHello, this);

  // A colon in the host selects IPv6; port 0 in the zeroed address lets the kernel pick a free
  // port, read back by getsockname.
  bool v6 = opts_.host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, opts_.host.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, opts_.host.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  listenFd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // On failure listenFd_ stays -1 and no acceptor starts, so port() reports 0 and the destructor
    // has nothing to join.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Written to by the destructor to wake the acceptor's poll.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // stopping_ is set under the lock before the eventfd write, so an accept racing the stop sees
    // it and closes the new socket; shutting live sockets down makes blocked handlers return.
    stopping_ = true;
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // threads_ is swapped out under the lock and joined outside it, because serve() takes mu_ on its
  // way out and would deadlock against a join that held it.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string TlsServer::address() const {
  bool v6 = opts_.host.find(':') != std::string::npos;
  return (v6 ? "[" + opts_.host + "]" : opts_.host) + ":" + std::to_string(port_);
}

std::vector<ClientHelloInfo> TlsServer::clientHellos() const {
  std::lock_guard<std::mutex> g(mu_);
  return hellos_;
}

int TlsServer::accepted() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

std::vector<std::string> TlsServer::handshakeErrors() const {
  std::lock_guard<std::mutex> g(mu_);
  return handshakeErrors_;
}

// Runs during SSL_accept on the connection's thread; it only records SNI and ALPN and always lets
// the handshake go on. The present/offered flags tell an absent extension from one that parses to
// nothing.
int TlsServer::onClientHello(SSL* ssl, int*, void* arg) {
  auto* self = static_cast<TlsServer*>(arg);
  ClientHelloInfo info;
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) {
    info.sniPresent = true;
    info.sni = parseSni(p, len);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p,
                                &len) == 1) {
    info.alpnOffered = true;
    info.alpn = parseAlpn(p, len);
  }
  std::lock_guard<std::mutex> g(self->mu_);
  self->hellos_.push_back(std::move(info));
  return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsServer::acceptLoop() {
  for (;;) {
    // Waiting in poll rather than accept lets the stop eventfd wake the loop; a signalled stop
    // ends it even with connections pending.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped and polling resumes.
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    liveFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  // OpenSSL writes to the socket with write(): a client that went away
  // would raise SIGPIPE. Blocked on this thread, it turns into EPIPE instead,
  // and the process's own handling stays untouched for the code under test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  if (opts_.hangUp || !opts_.handshake) {
    // Closing with unread input would reset the connection; instead the
    // stream is ended (hangUp) or left silent, and what arrives is dropped
    // until the client goes or the server stops (which shuts the socket down).
    if (opts_.hangUp) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Drains until EOF or error; the destructor's shutdown makes recv return 0.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else if (ctx_) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      TlsServerConn conn(fd, ssl);
      opts_.handler(conn);
    } else {
      // Failure reasons are kept for handshakeErrors().
      std::string why = takeError();
      std::lock_guard<std::mutex> g(mu_);
      handshakeErrors_.push_back(why);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  std::lock_guard<std::mutex> g(mu_);
  // Removing the fd and closing it under the same lock keeps the destructor from shutting down a
  // descriptor number already closed and possibly reused.
  liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), fd), liveFds_.end());
  ::close(fd);
}

// Writes back each chunk as read; a write error returns at once, while EOF or a read error ends
// with closeWrite.
TlsServer::Handler TlsServer::echo() {
  return [](TlsServerConn& conn) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      base::IoResult r = conn.read(buf);
      if (r.n > 0 && conn.writeAll(std::span(buf.data(), r.n))) return;
      if (r.err) break;
    }
    conn.closeWrite();
  };
}

TlsServer::Handler TlsServer::idle() {
  return [](TlsServerConn& conn) {
    // Waits for the client's end (or the server's stop) without reading.
    pollfd p{conn.fd(), POLLRDHUP, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  };
}

TlsServer::Handler TlsServer::forwardTo(std::string hostport) {
  return [hostport](TlsServerConn& conn) {
    int up = connectTcp(hostport);
    // With no upstream, serve() then frees the session and closes the client socket without
    // forwarding anything.
    if (up < 0) return;
    forward(conn, up);
    ::close(up);
  };
}

}  // namespace testsupport
