#include "bench/loopback/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace loopback {

// Holds the bridge's pid, with 0 meaning none; exchange(0) in fail lets only one caller see a
// positive pid, so the kill is sent at most once.
std::atomic<pid_t> currentBridge{0};

void fail(const std::string& what) {
  // The bridge must not outlive the benchmark: the daemon would reconnect
  // for ever.
  if (pid_t pid = currentBridge.exchange(0); pid > 0) ::kill(pid, SIGKILL);
  std::fprintf(stderr, "varnod_loopback: %s\n", what.c_str());
  // Prints OpenSSL's error queue, which is empty for plain socket failures.
  ERR_print_errors_fp(stderr);
  std::exit(2);
}

Listener listenLoopback() {
  Listener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero from the value-initialisation, so bind picks an ephemeral port;
  // getsockname then reads the chosen port back into a.
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd, 4) != 0 || ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    fail(std::string("listen: ") + std::strerror(errno));
  }
  l.port = ntohs(a.sin_port);
  return l;
}

int acceptOne(const Listener& l) {
  // SOCK_CLOEXEC keeps the accepted socket from being inherited across exec.
  int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail(std::string("accept: ") + std::strerror(errno));
  setNoDelay(fd);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  setNoDelay(fd);
  return fd;
}

void setNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// When a timeout expires, recv or send fails with EAGAIN, which readSome and writeAll hand to
// fail, so a stalled peer ends the run.
void setTimeout(int fd, int secs) {
  timeval tv{secs, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

SSL_CTX* makeServerContext(const std::string& certPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) fail("cannot make a key");
  // Version numbers are zero-based: 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, which allows for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so the file written
  // below is its own trust anchor.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr || X509_add_ext(cert, san, -1) != 1) fail("cannot add subjectAltName");
  X509_EXTENSION_free(san);
  // Signing comes after every field and extension because the signature covers them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) fail("cannot sign the certificate");
  FILE* f = std::fopen(certPath.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) fail("cannot write " + certPath);
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    fail("cannot use the certificate");
  }
  // The context holds its own references, so the local ones can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

SSL_CTX* makeClientContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With no callback, the handshake fails unless the server's chain ends at a certificate in
  // caFile.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) fail("cannot load CA");
  return ctx;
}

Stream::~Stream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::size_t Stream::readSome(void* buf, std::size_t n) {
  if (ssl_ != nullptr) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    // A close_notify and an EOF without one both count as the end of the stream.
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) return 0;
    fail("TLS read");
  }
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    // recv returns 0 on an orderly shutdown, which is passed on as the end of the stream.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    fail(std::string("read: ") + std::strerror(errno));
  }
}

bool Stream::readFull(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    // On false, the bytes read so far are left in buf.
    std::size_t got = readSome(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

void Stream::writeAll(const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    if (ssl_ != nullptr) {
      std::size_t put = 0;
      // The loop advances by put, whatever count SSL_write_ex reports.
      if (SSL_write_ex(ssl_, p, n, &put) != 1) fail("TLS write");
      p += put;
      n -= put;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, which reaches fail, instead
    // of a SIGPIPE.
    ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail(std::string("write: ") + std::strerror(errno));
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

const std::uint8_t* pattern(std::uint64_t offset) {
  // Built once, on first use, and never freed.
  static const std::uint8_t* table = [] {
    auto* t = new std::uint8_t[kPeriod + 65536];
    for (std::size_t i = 0; i < kPeriod + 65536; ++i) t[i] = static_cast<std::uint8_t>(i % kPeriod);
    return t;
  }();
  // For offset 500, 500 % 251 = 249; the table gives 249, then 250, then 0 at index 251, just as
  // the stream continues.
  return table + offset % kPeriod;
}

}  // namespace loopback
