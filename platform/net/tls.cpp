#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "platform/net/openssl_error.h"
#include "platform/net/tls_conn.h"

namespace net {

const base::Error kHandshakeTimeout = base::newError("TLS handshake timeout");

namespace {

bool isIpLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A configured client SSL for one connection: verification always on, the
// peer's name checked against subjectAltName alone, SNI for host names only,
// no ALPN.
base::Result<SSL*> newClientSsl(const std::string& serverName, const TrustStore& roots) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::newError("tls: " + takeOpensslError("cannot create context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // A server's request to renegotiate is refused: it would make a read
  // produce a handshake flight.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx.get(), roots.store());

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));  // holds its own reference to ctx
  if (!ssl) return base::newError("tls: " + takeOpensslError("cannot create connection"));

  // A trailing dot ends a fully qualified name; certificates and SNI carry
  // names without it. An IPv6 zone names an interface, not the peer.
  std::string name = serverName;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  std::string ip = name.substr(0, name.find('%'));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (isIpLiteral(ip)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) {
      return base::newError("tls: cannot check IP address " + ip);
    }
  } else {
    // The host must be named in subjectAltName: a certificate that names it
    // only in its subject's common name is refused, as current clients do.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return base::newError("tls: invalid server name " + name);
    }
  }
  return ssl.release();
}

}  // namespace

base::Result<ConnPtr> tlsClient(const base::Context& ctx, ConnPtr transport,
                                const TlsOptions& opts) {
  if (!transport) return base::newError("tls: no transport");
  auto fail = [&](base::Error err) -> base::Result<ConnPtr> {
    (void)transport->close();
    return err;
  };
  if (opts.serverName.empty()) return fail(base::newError("tls: no server name to verify"));
  if (ctx.done()) return fail(ctx.err());
  std::shared_ptr<const TrustStore> roots = opts.roots ? opts.roots : TrustStore::system();
  auto ssl = newClientSsl(opts.serverName, *roots);
  if (!ssl.ok()) return fail(ssl.error());

  auto conn = std::make_unique<TlsConn>(std::move(transport), ssl.value());
  base::Derived bound = base::withTimeout(ctx, opts.handshakeTimeout);
  if (base::Error err = conn->handshake(bound.ctx)) {
    (void)conn->close();
    if (ctx.done()) return ctx.err();
    if (bound.ctx.done()) return kHandshakeTimeout;
    return err;
  }
  return ConnPtr(std::move(conn));
}

void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace net
